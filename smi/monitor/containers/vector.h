// Growable array of fixed-size elements copied in and out byte for byte.
#pragma once

#include <cstdint>

extern "C" {

typedef void (*vector_destructor_t)(void *element);

struct vector_t {
    uint8_t *data;
    uint64_t count;
    uint64_t elementSize;
    uint64_t capacity;
    vector_destructor_t destructor;
};

vector_t *vector_init(uint64_t capacity, uint64_t elementSize, vector_destructor_t destructor);
int vector_push_back(vector_t *v, const void *element);
int vector_set(vector_t *v, uint64_t position, const void *element);
int vector_erase(vector_t *v, uint64_t position);
uint64_t vector_size(const vector_t *v);
void *vector_begin(vector_t *v, uint64_t *cursor);
void *vector_next(vector_t *v, uint64_t *cursor);
void vector_destroy(vector_t *v);
int vector_clear(vector_t *v);
}

// Element at a position, typed; the caller keeps the position below the count.
template <typename T>
T *vectorAt(vector_t *v, uint64_t position)
{
    return reinterpret_cast<T *>(v->data + position * v->elementSize);
}
