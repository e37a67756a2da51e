/*
 * Maps names to typed records and, in a second kind of table, entity ids to such collections. The
 * setters and time series adders go through setterRecord to mcollect_add_or_get and write a value
 * only into a new record; an existing one comes back unchanged, whatever its kind. The tables get
 * heap copies of their keys, and free functions for keys and values that also release a record's
 * string or time series. Returned records stay owned by their collection.
 */
#include "mcollect.h"

#include <cstdlib>
#include <cstring>

#include "debug_log.h"
#include "monitor_status.h"
#include "murmur3.h"

namespace {

constexpr const char *kSource = "mcollect";

uint32_t keyHash(const void *key)
{
    return murmurText(static_cast<const char *>(key));
}
// Returns 1 for equal texts, the reverse of strcmp. Texts equal here also hash alike, as a lookup
// needs.
int keyEqual(const void *a, const void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

// The kind decides what the value owns. What an MC_POINTER record points to is not freed and stays
// the caller's.
void freeMeasurement(void *item)
{
    auto *m = static_cast<mcollect_value_t *>(item);
    if (!m)
        return;
    if (m->kind == MC_STRING)
        free(m->value.str);
    else if (mcollect_is_timeseries_kind(m->kind))
        timeseries_destroy(m->value.ts);
    free(m);
}

uint32_t idHash(const void *key)
{
    return *static_cast<const uint32_t *>(key);
}
int idEqual(const void *a, const void *b)
{
    return *static_cast<const uint32_t *>(a) == *static_cast<const uint32_t *>(b);
}

// The collection goes before the holder, which has the only pointer to it.
void freeHolder(void *item)
{
    auto *h = static_cast<entitymap_holder_t *>(item);
    if (h)
        mcollect_destroy(h->collection);
    free(h);
}

// Records of the setters: logs a failed add_or_get, tells whether the record is new.
mcollect_value_t *setterRecord(mcollect_t *mc, const char *name, uint32_t kind, bool *isNew)
{
    int status = 0;
    mcollect_value_t *m = mcollect_add_or_get(mc, name, kind, &status);
    if (!m)
        DEBUG_LOG(kSource, 1, "Error %d from mcollect_add_or_get of %s\n", status, name ? name : "");
    *isNew = status == 0;
    return m;
}

mcollect_value_t *addTimeseries(mcollect_t *mc, const char *name, uint32_t kind, int seriesKind)
{
    bool isNew = false;
    mcollect_value_t *m = setterRecord(mc, name, kind, &isNew);
    if (!m || !isNew)
        return m;
    int st = 0;
    // A new record without its series is taken out again, so that a later call tries afresh and
    // does not find a record with a null series.
    if (!(m->value.ts = timeseries_alloc(seriesKind, &st))) {
        mcollect_remove(mc, name);
        DEBUG_LOG(kSource, 1, "Error %d from timeseries_alloc\n", st);
        return nullptr;
    }
    return m;
}

} // namespace

extern "C" {

mcollect_t *mcollect_alloc(void)
{
    auto *mc = static_cast<mcollect_t *>(calloc(1, sizeof(mcollect_t)));
    if (!mc)
        return nullptr;
    // Keys come from strdup, hence plain free; records need freeMeasurement for what their value
    // owns.
    const int st = hashtable_init(&mc->table, keyHash, keyEqual, free, freeMeasurement);
    if (st != 0) {
        DEBUG_LOG(kSource, 1, "error %d from hashtable_init()\n", st);
        free(mc);
        return nullptr;
    }
    return mc;
}

void mcollect_destroy(mcollect_t *mc)
{
    if (!mc)
        return;
    hashtable_close(&mc->table);
    free(mc);
}

// The status is 0 for a new record, 1 for one found and negative for a failure. The kind is
// applied to a new record only, so a caller that reuses a name must check the kind of what it
// gets. A new record starts zeroed.
mcollect_value_t *mcollect_add_or_get(mcollect_t *mc, const char *name, uint32_t kind, int *status)
{
    int local;
    int *st = status ? status : &local;
    if (!mc || !name) {
        *st = kMonFailed;
        return nullptr;
    }
    if (auto *existing = static_cast<mcollect_value_t *>(hashtable_get(&mc->table, name))) {
        *st = 1;
        return existing;
    }
    char *key = strdup(name);
    auto *m = static_cast<mcollect_value_t *>(calloc(1, sizeof(mcollect_value_t)));
    if (!key || !m) {
        free(key);
        free(m);
        *st = kMonMissing;
        return nullptr;
    }
    m->kind = kind;
    const int set = hashtable_set(&mc->table, key, m);
    if (set != 0) {
        DEBUG_LOG(kSource, 1, "Error %d from hashtable_set key %s\n", set, name);
        // After a failed set the key and the record are still this function's to free.
        free(key);
        free(m);
        *st = kMonMissing;
        return nullptr;
    }
    *st = 0;
    return m;
}

mcollect_value_t *mcollect_get(mcollect_t *mc, const char *name)
{
    return mc && name ? static_cast<mcollect_value_t *>(hashtable_get(&mc->table, name)) : nullptr;
}

// Stores the value on the first use of the name only: 1.5 followed by 2.5 leaves 1.5. To change
// it, the caller writes to the returned record.
mcollect_value_t *mcollect_set_double(mcollect_t *mc, const char *name, double value)
{
    bool isNew = false;
    mcollect_value_t *m = setterRecord(mc, name, MC_DOUBLE, &isNew);
    if (m && isNew)
        m->value.dbl = value;
    return m;
}

mcollect_value_t *mcollect_set_int64(mcollect_t *mc, const char *name, int64_t value)
{
    bool isNew = false;
    mcollect_value_t *m = setterRecord(mc, name, MC_INT64, &isNew);
    if (m && isNew)
        m->value.i64 = value;
    return m;
}

mcollect_value_t *mcollect_set_pointer(mcollect_t *mc, const char *name, void *value)
{
    bool isNew = false;
    mcollect_value_t *m = setterRecord(mc, name, MC_POINTER, &isNew);
    if (m && isNew)
        m->value.ptr = value;
    return m;
}

// A null default leaves the string null. If the copy fails, the record stays and is returned, also
// with a null string, so readers must expect null.
mcollect_value_t *mcollect_set_string(mcollect_t *mc, const char *name, const char *defaultValue)
{
    bool isNew = false;
    mcollect_value_t *m = setterRecord(mc, name, MC_STRING, &isNew);
    if (m && isNew && defaultValue && !(m->value.str = strdup(defaultValue)))
        DEBUG_LOG(kSource, 1, "Unable to copy defaultValue string %s for key %s\n", defaultValue, name);
    return m;
}

mcollect_value_t *mcollect_add_timeseries_double(mcollect_t *mc, const char *name)
{
    return addTimeseries(mc, name, MC_TS_DOUBLE, TS_KIND_DOUBLE);
}
mcollect_value_t *mcollect_add_timeseries_int64(mcollect_t *mc, const char *name)
{
    return addTimeseries(mc, name, MC_TS_INT64, TS_KIND_INT64);
}
mcollect_value_t *mcollect_add_timeseries_string(mcollect_t *mc, const char *name)
{
    return addTimeseries(mc, name, MC_TS_STRING, TS_KIND_STRING);
}
mcollect_value_t *mcollect_add_timeseries_blob(mcollect_t *mc, const char *name)
{
    return addTimeseries(mc, name, MC_TS_BLOB, TS_KIND_BLOB);
}

// A null name and an unknown name both give kMonNoElement.
int mcollect_remove(mcollect_t *mc, const char *name)
{
    if (!mc)
        return kMonFailed;
    return name && hashtable_del(&mc->table, name) == 0 ? 0 : kMonNoElement;
}

// A non-zero callback result ends the walk and is returned. The iterator is used again after the
// callback, which therefore must not remove the record it is given.
int mcollect_iterate(mcollect_t *mc, mcollect_iterate_cb callback, void *context)
{
    if (!mc || !callback)
        return kMonFailed;
    for (hashtable_iter_t it = hashtable_iter(&mc->table); it; it = hashtable_iter_next(&mc->table, it)) {
        const int r = callback(static_cast<const char *>(hashtable_iter_key(it)),
                               static_cast<mcollect_value_t *>(hashtable_iter_value(it)), context);
        if (r != 0)
            return r;
    }
    return 0;
}

uint32_t mcollect_kind(const mcollect_value_t *record)
{
    return record ? record->kind : 0;
}

// A range test: the time series kinds must stay consecutive, from MC_TS_DOUBLE to MC_TS_BLOB.
int mcollect_is_timeseries_kind(uint32_t kind)
{
    return kind >= MC_TS_DOUBLE && kind <= MC_TS_BLOB;
}

// A fixed 16 plus the series, if the record has one; the bytes of a string value are not counted.
// 0 means there is no such record.
int64_t mcollect_bytes_used(mcollect_t *mc, const char *name)
{
    mcollect_value_t *m = mcollect_get(mc, name);
    if (!m)
        return 0;
    return 16 + (mcollect_is_timeseries_kind(m->kind) ? timeseries_bytes_used(m->value.ts) : 0);
}

entitymap_t *entitymap_alloc(void)
{
    auto *map = static_cast<entitymap_t *>(calloc(1, sizeof(entitymap_t)));
    if (map && hashtable_init(&map->table, idHash, idEqual, free, freeHolder) != 0) {
        free(map);
        return nullptr;
    }
    return map;
}

void entitymap_destroy(entitymap_t *map)
{
    if (!map)
        return;
    hashtable_close(&map->table);
    free(map);
}

// The address of the parameter can serve as the key, because idHash and idEqual read the number
// behind it and not the pointer.
entitymap_holder_t *entitymap_get(entitymap_t *map, uint32_t id)
{
    return map ? static_cast<entitymap_holder_t *>(hashtable_get(&map->table, &id)) : nullptr;
}

// Returns the holder of the id and creates it with an empty collection on first use. Null means a
// null map or a failed allocation or insert, and whatever was allocated has been released.
entitymap_holder_t *deviceStatsCollectValAdd(entitymap_t *map, uint32_t id)
{
    if (!map)
        return nullptr;
    if (entitymap_holder_t *h = entitymap_get(map, id))
        return h;
    auto *h = static_cast<entitymap_holder_t *>(calloc(1, sizeof(entitymap_holder_t)));
    // The key needs its own heap copy, since it outlives this call and the table was given free
    // for its keys.
    auto *key = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    if (h)
        h->collection = mcollect_alloc();
    if (!h || !key || !h->collection) {
        if (h)
            mcollect_destroy(h->collection);
        free(h);
        free(key);
        return nullptr;
    }
    *key = id;
    if (hashtable_set(&map->table, key, h) != 0) {
        mcollect_destroy(h->collection);
        free(h);
        free(key);
        return nullptr;
    }
    return h;
}

// An unknown id gives kMonFailed, not the kMonNoElement of mcollect_remove, so it looks the same
// as a null map.
int entitymap_remove(entitymap_t *map, uint32_t id)
{
    if (!map)
        return kMonFailed;
    return hashtable_del(&map->table, &id) == 0 ? 0 : kMonFailed;
}

mcollect_value_t *entitymap_get_record(entitymap_t *map, uint32_t id, const char *name)
{
    if (!map || !name)
        return nullptr;
    entitymap_holder_t *h = entitymap_get(map, id);
    return h && h->collection ? mcollect_get(h->collection, name) : nullptr;
}

// Reads the pointer member without checking the kind, so the caller must know what is stored under
// the name. Null may mean no entity, no record or a stored null.
void *entitymap_get_value(entitymap_t *map, uint32_t id, const char *name)
{
    mcollect_value_t *m = entitymap_get_record(map, id, name);
    return m ? m->value.ptr : nullptr;
}
}
