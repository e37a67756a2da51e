// Binary arithmetic encoder shared by the H.264 and HEVC slice writers.
#pragma once

#include <cstdint>

#include "bitwriter.h"

namespace qzsim::va {

struct CabacContext {
    uint8_t state = 0;
    uint8_t mps = 0;
    // From a (m, n) pair at the slice QP.
    void init(int m, int n, int qp);
    // HEVC form: one 8-bit init value.
    void initHevc(int initValue, int qp);
};

class CabacEncoder {
public:
    explicit CabacEncoder(BitWriter &w) : w_(w) { start(); }
    void start(); // (re)initialise the engine; the writer must be byte-aligned
    void decision(CabacContext &c, int bin);
    void bypass(int bin);
    void bypassBits(uint32_t value, unsigned n);
    // A terminating bin; a 1 flushes the engine (its last bit is the stop bit or precedes PCM).
    void terminate(int bin);

private:
    void renorm();
    void putBit(int b);
    BitWriter &w_;
    uint32_t low_ = 0, range_ = 510;
    unsigned outstanding_ = 0;
    bool first_ = true;
};

} // namespace qzsim::va
