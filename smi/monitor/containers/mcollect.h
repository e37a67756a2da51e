// Measurement collection (name to typed measurement) and entity map (32-bit id to collection).
#pragma once

#include <cstdint>

#include "hashtable.h"
#include "time_series.h"

extern "C" {

// The series kinds do not follow the TS_KIND order: MC_TS_DOUBLE is 5 and MC_TS_INT64 is 6, while
// TS_KIND_INT64 is 1 and TS_KIND_DOUBLE is 2. Subtracting 4 would therefore swap the two numeric
// kinds, so map them case by case.
enum {
    MC_INT64 = 1,
    MC_DOUBLE = 2,
    MC_STRING = 3,
    MC_POINTER = 4,
    MC_TS_DOUBLE = 5,
    MC_TS_INT64 = 6,
    MC_TS_STRING = 7,
    MC_TS_BLOB = 8,
};

// The kind tells which union member is valid. Reading another member reinterprets the same bytes,
// so check the kind before touching the value.
struct mcollect_value_t {
    uint32_t kind;
    union {
        int64_t i64;
        double dbl;
        char *str;
        void *ptr;
        // The four MC_TS kinds share this pointer; the series carries its own element kind as
        // well.
        timeseries_t *ts;
    } value;
};

struct mcollect_t {
    hashtable_t table;
};

struct entitymap_holder_t {
    mcollect_t *collection;
};

struct entitymap_t {
    hashtable_t table;
};

typedef int (*mcollect_iterate_cb)(const char *name, mcollect_value_t *record, void *context);

mcollect_t *mcollect_alloc(void);
void mcollect_destroy(mcollect_t *mc);
mcollect_value_t *mcollect_add_or_get(mcollect_t *mc, const char *name, uint32_t kind, int *status);
mcollect_value_t *mcollect_get(mcollect_t *mc, const char *name);
mcollect_value_t *mcollect_set_double(mcollect_t *mc, const char *name, double value);
mcollect_value_t *mcollect_set_int64(mcollect_t *mc, const char *name, int64_t value);
mcollect_value_t *mcollect_set_pointer(mcollect_t *mc, const char *name, void *value);
mcollect_value_t *mcollect_set_string(mcollect_t *mc, const char *name, const char *defaultValue);
mcollect_value_t *mcollect_add_timeseries_double(mcollect_t *mc, const char *name);
mcollect_value_t *mcollect_add_timeseries_int64(mcollect_t *mc, const char *name);
mcollect_value_t *mcollect_add_timeseries_string(mcollect_t *mc, const char *name);
mcollect_value_t *mcollect_add_timeseries_blob(mcollect_t *mc, const char *name);
int mcollect_remove(mcollect_t *mc, const char *name);
int mcollect_iterate(mcollect_t *mc, mcollect_iterate_cb callback, void *context);
uint32_t mcollect_kind(const mcollect_value_t *record);
int mcollect_is_timeseries_kind(uint32_t kind);
int64_t mcollect_bytes_used(mcollect_t *mc, const char *name);

// A lookup has two levels: the id leads to a holder, the holder to its collection, and the name to
// a record in that collection.
entitymap_t *entitymap_alloc(void);
void entitymap_destroy(entitymap_t *map);
entitymap_holder_t *deviceStatsCollectValAdd(entitymap_t *map, uint32_t id);
entitymap_holder_t *entitymap_get(entitymap_t *map, uint32_t id);
int entitymap_remove(entitymap_t *map, uint32_t id);
// The measurement record itself, so that callers can check its kind before using its value.
mcollect_value_t *entitymap_get_record(entitymap_t *map, uint32_t id, const char *name);
// The bare pointer carries no kind, so this suits callers that already know what the name holds.
void *entitymap_get_value(entitymap_t *map, uint32_t id, const char *name);
}
