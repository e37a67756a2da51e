#include "vector.h"

#include <cstdlib>
#include <cstring>

#include "monitor_status.h"

namespace {

constexpr uint64_t kMaxElementSize = 0x40000000;
constexpr uint64_t kMaxInitialCapacity = 0x40000000;
constexpr uint64_t kDefaultCapacity = 8;

// capacity * elementSize, or false when it does not fit.
bool byteSize(uint64_t capacity, uint64_t elementSize, uint64_t *bytes)
{
    return !__builtin_mul_overflow(capacity, elementSize, bytes);
}

} // namespace

extern "C" {

vector_t *vector_init(uint64_t capacity, uint64_t elementSize, vector_destructor_t destructor)
{
    if (elementSize < 1 || elementSize > kMaxElementSize || capacity > kMaxInitialCapacity)
        return nullptr;
    if (capacity == 0)
        capacity = kDefaultCapacity;
    auto *v = static_cast<vector_t *>(calloc(1, sizeof(vector_t)));
    if (!v)
        return nullptr;
    // The limits above keep this product at 2^60 or less, so it cannot overflow.
    v->data = static_cast<uint8_t *>(malloc(capacity * elementSize));
    if (!v->data) {
        free(v);
        return nullptr;
    }
    v->elementSize = elementSize;
    v->capacity = capacity;
    v->destructor = destructor;
    return v;
}

int vector_push_back(vector_t *v, const void *element)
{
    if (!v || !element)
        return kMonFailed;
    if (v->count == v->capacity) {
        uint64_t newCapacity, bytes;
        if (__builtin_mul_overflow(v->capacity, 2, &newCapacity) || !byteSize(newCapacity, v->elementSize, &bytes))
            return kMonMissing;
        auto *grown = static_cast<uint8_t *>(realloc(v->data, bytes));
        if (!grown)
            return kMonMissing;
        v->data = grown;
        v->capacity = newCapacity;
    }
    memcpy(v->data + v->count * v->elementSize, element, v->elementSize);
    ++v->count;
    return 0;
}

int vector_set(vector_t *v, uint64_t position, const void *element)
{
    if (!v || !element || position >= v->count)
        return kMonFailed;
    memcpy(v->data + position * v->elementSize, element, v->elementSize);
    return 0;
}

int vector_erase(vector_t *v, uint64_t position)
{
    if (!v || position >= v->count)
        return kMonFailed;
    uint8_t *at = v->data + position * v->elementSize;
    if (v->destructor)
        v->destructor(at);
    memmove(at, at + v->elementSize, (v->count - position - 1) * v->elementSize);
    --v->count;
    return 0;
}

uint64_t vector_size(const vector_t *v)
{
    return v ? v->count : 0;
}

void *vector_begin(vector_t *v, uint64_t *cursor)
{
    if (!v || !cursor || v->count == 0)
        return nullptr;
    *cursor = 0;
    return v->data;
}

void *vector_next(vector_t *v, uint64_t *cursor)
{
    // At the end the cursor stays on the last element.
    if (!v || !cursor || *cursor + 1 >= v->count)
        return nullptr;
    ++*cursor;
    return v->data + *cursor * v->elementSize;
}

void vector_destroy(vector_t *v)
{
    if (!v)
        return;
    if (v->destructor) {
        uint64_t c;
        for (void *e = vector_begin(v, &c); e; e = vector_next(v, &c))
            v->destructor(e);
    }
    free(v->data);
    free(v);
}

int vector_clear(vector_t *v)
{
    if (!v)
        return kMonFailed;
    if (v->count == 0)
        return 0;
    if (v->destructor)
        for (uint64_t i = 0; i < v->count; ++i)
            v->destructor(v->data + i * v->elementSize);
    auto *shrunk = static_cast<uint8_t *>(realloc(v->data, kDefaultCapacity * v->elementSize));
    v->count = 0;
    if (!shrunk)
        return kMonMissing;
    v->data = shrunk;
    v->capacity = kDefaultCapacity;
    return 0;
}
}
