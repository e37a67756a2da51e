// One-word spin locks and the fetch-once caches built on them.
#pragma once

#include <stdint.h>
#include "qzml.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qzmlFetchOnce_st {
    uint32_t fetched;
    uint32_t lock;
    qzmlReturn_t result;
} qzmlFetchOnce_t;

#ifdef __cplusplus
}

#include "zkos_private.h"

namespace qzml {

inline void spinLock(uint32_t *word)
{
    while (zkosInterlockedCompareExchange(word, 1, 0) != 0) {
    }
}

inline void spinUnlock(uint32_t *word) { zkosInterlockedExchange(word, 0); }

class SpinGuard {
public:
    explicit SpinGuard(uint32_t *word) : word_(word) { spinLock(word_); }
    ~SpinGuard() { spinUnlock(word_); }
    SpinGuard(const SpinGuard &) = delete;
    SpinGuard &operator=(const SpinGuard &) = delete;

private:
    uint32_t *word_;
};

inline uint32_t atomicLoad(const uint32_t *word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
inline void atomicStore(uint32_t *word, uint32_t v) { __atomic_store_n(word, v, __ATOMIC_RELEASE); }

// Runs fill() once per cache; its result, failures included, is what every later call returns.
template <class Fill>
qzmlReturn_t fetchOnce(qzmlFetchOnce_t &cache, Fill &&fill)
{
    if (!atomicLoad(&cache.fetched)) {
        SpinGuard guard(&cache.lock);
        if (!atomicLoad(&cache.fetched)) {
            cache.result = fill();
            atomicStore(&cache.fetched, 1);
        }
    }
    return cache.result;
}

} // namespace qzml
#endif
