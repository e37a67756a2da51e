// vGPU utilisation samples: one fresh reading of every instance of a board, folded by guest
// process, then one record per instance (or per guest process) for the caller.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "api_frame.h"
#include "device_queries.h"
#include "handles.h"
#include "hashtable.h"
#include "hashtable_private.h"
#include "timelib.h"
#include "vgpu_records.h"

namespace {

// Readings the per-VM bridge delivers at most.
constexpr unsigned int kReadings = 64;
// Spreads a guest's index and a process id over one table key, index + processId * 100. Index 3
// and process 1234 give 123403. Keys of different guests stay apart only while the index is below
// 100; the readings taken here give each entry one vmPid, so 64 entries make indexes 0 to 63.
constexpr unsigned int kProcessKeyStride = 100;

using EngineReader = qzmlReturn_t (*)(qzmlDevice_t, unsigned int *, unsigned int *);
// One engine's reader and the warning logged when it fails. The position in kEngines is also the
// index into engines[] and values[], so both must follow the enum order.
struct Engine {
    EngineReader read;
    const char *failure;
};
// in engine order
constexpr Engine kEngines[VGPU_ENGINE_COUNT] = {
    {deviceGet3DUtilization, "Fail to get 3d utilization\n"},
    {deviceGet2DUtilization, "Fail to get 2d utilization\n"},
    {deviceGetMemoryUtilization, "Fail to get memory utilization\n"},
    {deviceGetEncoderUtilization, "Fail to get enc utilization\n"},
    {deviceGetDecoderUtilization, "Fail to get dec utilization\n"},
};

// A unique_ptr calls its deleter only for a non-null pointer, so hashtable_destroy is not reached
// when creation failed.
struct TableDestroy {
    void operator()(hashtable_t *t) const { hashtable_destroy(t); }
};
using Table = std::unique_ptr<hashtable_t, TableDestroy>;
// Frees the whole list with its process entries, not just the first node as the default deleter
// would.
struct ListDelete {
    void operator()(processInfoNode_t *l) const { deleteVgpuProcessLists(l); }
};

// One reading of every instance of a board (on the heap, they are 400 bytes each) and an empty table to fold them into.
struct Readings {
    // Sized for kReadings entries; n goes in as that capacity and comes back as the number of
    // entries filled.
    qzml::Malloced<vgpuSampleEntry_t[]> entries;
    unsigned int n = kReadings;
    Table table;
};

// Fills entries first and creates the table only when that worked, so after an error r may hold
// entries without a table. Whatever was made is released with r by the caller's scope.
qzmlReturn_t takeReadings(qzmlDevice_t device, unsigned long long lastSeen, Readings &r)
{
    r.entries.reset(static_cast<vgpuSampleEntry_t *>(calloc(kReadings, sizeof(vgpuSampleEntry_t))));
    if (!r.entries)
        return QZML_ERROR_UNKNOWN;
    if (const qzmlReturn_t rc = deviceGetPerProcessUtilizationSamples(device, lastSeen, &r.n, r.entries.get()))
        return rc;
    // Keys and values are separate heap blocks, so the table gets a free callback for each.
    r.table.reset(hashtable_create(vgpuInstanceHtIntKeyHashCB, vgpuInstanceHtIntKeyCmpCB, vgpuInstanceHtKeyFreeCB,
                                   vgpuInstanceHtValueFreeCB));
    return r.table ? QZML_SUCCESS : QZML_ERROR_UNKNOWN;
}

// Steps back from the embedded link to the record around it. The list head sits in the board's
// context and not in a record, so loops must compare with &ctx->instances before calling this.
vgpuInstanceRecord_t *recordOf(qzmlListLink_t *l)
{
    return qzml::listEntry<vgpuInstanceRecord_t, &vgpuInstanceRecord_t::link>(l);
}

// The per-board entries' common checks: platform, a board in vGPU host mode.
qzmlReturn_t boardChecks(const qzml::ApiSite &site, qzmlDevice_t device, const char *worker)
{
    QZML_PLATFORM_CHECK(site, device, worker);
    if (!device)
        return QZML_ERROR_INVALID_ARGUMENT;
    // The callers use device->vgpuContext without another test, so they have to pass through here
    // first.
    if (!device->vgpuContext)
        return QZML_ERROR_NOT_SUPPORTED;
    return QZML_SUCCESS;
}

} // namespace

extern "C" {

// The key is its own hash. Keys must point to a uint32_t, as both lookup and insertion below
// arrange.
uint32_t vgpuInstanceHtIntKeyHashCB(const void *key)
{
    return *static_cast<const uint32_t *>(key);
}

// Returns nonzero for equal keys, the opposite of strcmp or memcmp; a comparison in that style
// would break lookups.
int vgpuInstanceHtIntKeyCmpCB(const void *a, const void *b)
{
    return *static_cast<const uint32_t *>(a) == *static_cast<const uint32_t *>(b);
}

void vgpuInstanceHtKeyFreeCB(void *key)
{
    free(key);
}
void vgpuInstanceHtValueFreeCB(void *value)
{
    free(value);
}

// Looks up without inserting; null means no table or no such key. The value still belongs to the
// table, so callers must not free it.
vgpuInstanceHtValue_t *vgpuInstanceHtIntKeyValGet(struct hashtable *table, unsigned int key)
{
    if (!table)
        return nullptr;
    // The callbacks read a uint32_t through the pointer, so the key is copied into a variable of
    // that type. A stack copy is enough for a lookup.
    const uint32_t k = key;
    return static_cast<vgpuInstanceHtValue_t *>(hashtable_get(table, &k));
}

// Finds the value of a key or inserts a zeroed one, so a first sum starts from 0. Null means no
// table, no memory or a failed insertion.
vgpuInstanceHtValue_t *vgpuInstanceHtIntKeyUpdate(struct hashtable *table, unsigned int key)
{
    if (!table)
        return nullptr;
    if (vgpuInstanceHtValue_t *v = vgpuInstanceHtIntKeyValGet(table, key))
        return v;
    auto *k = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    auto *v = static_cast<vgpuInstanceHtValue_t *>(calloc(1, sizeof(vgpuInstanceHtValue_t)));
    // The key is written only after both allocations are known to have worked. If any step fails,
    // both blocks are freed here, where free accepts null.
    if (!k || !v || (*k = key, hashtable_set(table, k, v) != 0)) {
        free(k);
        free(v);
        return nullptr;
    }
    return v;
}

// Folds readings into one value per guest pid. Values are assigned, not summed, so if two entries
// carry the same pid the later one wins. Entries folded before an error stay in the table.
qzmlReturn_t updateVgpuInstanceHashTable(struct hashtable *table, const vgpuSampleEntry_t *entries, unsigned int n)
{
    for (unsigned int i = 0; i < n; ++i) {
        for (unsigned int e = 0; e < VGPU_ENGINE_COUNT; ++e) {
            const vgpuEngineSample_t &s = entries[i].engines[e];
            if (!IS_VALID_PID(s.vmPid))
                continue;
            vgpuInstanceHtValue_t *v = vgpuInstanceHtIntKeyUpdate(table, s.vmPid);
            if (!v)
                return QZML_ERROR_NOT_FOUND;
            v->vmPid = s.vmPid;
            v->timeStamp = entries[i].timeStamp;
            // The cast keeps the low 32 bits, which hold the percentage, and drops the upper half.
            v->values[e] = (double)(uint32_t)s.value;
        }
    }
    return QZML_SUCCESS;
}

processInfoNode_t *getProcessInfoNode(processInfoNode_t *list, unsigned int vmPid)
{
    for (; list; list = list->next)
        if (list->vmPid == vmPid)
            return list;
    return nullptr;
}

// Adds a process to the guest's list once. The same process can appear under several engines and
// in several entries, and a second node would produce a second output record. The first name seen
// is kept.
void addProcessInfoEntry(processInfoNode_t *node, unsigned int processId, const char *name)
{
    for (processInfoEntry_t *p = node->processes; p; p = p->next)
        if (p->processId == processId)
            return;
    auto *p = static_cast<processInfoEntry_t *>(calloc(1, sizeof(processInfoEntry_t)));
    if (!p)
        return; // only this process is left out
    p->processId = processId;
    // The precision stops reading after 63 bytes, so a name that fills its array without a zero
    // byte is not overrun, and the copy always ends in one.
    snprintf(p->processName, sizeof p->processName, "%.63s", name);
    p->next = node->processes;
    node->processes = p;
}

// Accepts null as an empty list. Each next pointer is read before its node is freed, and a guest's
// processes go before the guest itself.
void deleteVgpuProcessLists(processInfoNode_t *list)
{
    while (list) {
        while (processInfoEntry_t *p = list->processes) {
            list->processes = p->next;
            free(p);
        }
        processInfoNode_t *next = list->next;
        free(list);
        list = next;
    }
}

// Folds readings per guest process: the list records which processes each guest has, the table
// holds their values. On an error *list keeps the nodes made so far, so the caller must free it in
// either case.
qzmlReturn_t updateVgpuProcessInstanceHashTable(struct hashtable *table, const vgpuSampleEntry_t *entries,
                                                unsigned int n, processInfoNode_t **list)
{
    // Numbering continues after nodes already in the list, so a prefilled list does not get an
    // index twice.
    unsigned int made = 0;
    for (processInfoNode_t *l = *list; l; l = l->next)
        ++made;
    for (unsigned int i = 0; i < n; ++i) {
        for (unsigned int e = 0; e < VGPU_ENGINE_COUNT; ++e) {
            const vgpuEngineSample_t &s = entries[i].engines[e];
            // A process id of 0 means the engine names no guest process, so there is nothing to
            // attribute.
            if (s.processId == 0 || !IS_VALID_PID(s.vmPid))
                continue;
            processInfoNode_t *node = getProcessInfoNode(*list, s.vmPid);
            if (!node) {
                node = static_cast<processInfoNode_t *>(calloc(1, sizeof(processInfoNode_t)));
                if (!node)
                    return QZML_ERROR_MEMORY;
                node->vmPid = s.vmPid;
                node->index = made++;
                node->next = *list;
                *list = node;
            }
            addProcessInfoEntry(node, s.processId, s.processName);
            // The reader of the table rebuilds this key from the node's index and the process id,
            // so both formulas must change together.
            vgpuInstanceHtValue_t *v = vgpuInstanceHtIntKeyUpdate(table, node->index + s.processId * kProcessKeyStride);
            if (!v)
                return QZML_ERROR_NOT_FOUND;
            v->vmPid = s.vmPid;
            v->timeStamp = entries[i].timeStamp;
            // Each reading adds its share of the mean over all n entries, not only those naming
            // the process. With n = 4, readings of 50 and 30 give 12.5 + 7.5 = 20. With n = 0 the
            // loop does not run, so there is no division by zero.
            v->values[e] += (double)(uint32_t)s.value / n;
        }
    }
    return QZML_SUCCESS;
}

// Reads the five engines of one instance through the ordinary device readers, by giving them a
// temporary device record. A failed engine is logged and the loop goes on, leaving that engine's
// value as it was.
qzmlReturn_t vgpuGetUtilizationSample(vgpuInstanceRecord_t *instance, vgpuSampleEntry_t *entry)
{
    // Only the path is filled in and all other fields stay zero. A reader that comes to depend on
    // another device field would see zero here.
    qzml::Malloced<qzmlDeviceRecord_t> view(static_cast<qzmlDeviceRecord_t *>(calloc(1, sizeof(qzmlDeviceRecord_t))));
    if (!view)
        return QZML_ERROR_UNKNOWN;
    // the engine readers work below the instance's monitoring directory
    memcpy(view->sysfsPath, instance->mdevPath, sizeof view->sysfsPath);
    // One time stamp, taken before the first read, serves all five engines.
    entry->timeStamp = timelib_usecSince1970();
    qzmlReturn_t rc = QZML_SUCCESS;
    for (unsigned int e = 0; e < VGPU_ENGINE_COUNT; ++e) {
        unsigned int percent = 0;
        rc = kEngines[e].read(view.get(), &percent, nullptr);
        if (rc == QZML_SUCCESS)
            entry->engines[e].value = (entry->engines[e].value & ~0xFFFFFFFFull) | percent;
        else
            QZML_LOG(QZML_LVL_WARNING, "%s", kEngines[e].failure);
        // Set even when the read failed, because the folding finds the guest through this pid.
        entry->engines[e].vmPid = instance->vmPid;
    }
    return rc; // the decoder's reading decides
}

// On entry *count is the room in entries, on return the number filled. The board's instance list
// must be loaded already, since only what is linked there is read.
qzmlReturn_t vgpuGetUtilizationSamples(qzmlDevice_t device, vgpuSampleEntry_t *entries, unsigned int *count)
{
    vgpuDeviceContext_t *ctx = device->vgpuContext;
    if (!ctx)
        return QZML_ERROR_NOT_FOUND;
    // With 3 instances and room for 64 the count becomes 3; with more instances than room it stays
    // and the rest are not read.
    if (ctx->instanceCount <= *count)
        *count = ctx->instanceCount;
    else
        QZML_LOG(QZML_LVL_INFO, "Sample entries %d is less than VM instances %d\n\n", (int)*count,
                 (int)ctx->instanceCount);
    unsigned int i = 0;
    qzmlReturn_t rc = QZML_SUCCESS;
    for (qzmlListLink_t *l = ctx->instances.next; l != &ctx->instances && i < *count; l = l->next) {
        // a failed reading leaves its slot to the next instance, which starts from a clean one
        memset(&entries[i], 0, sizeof entries[i]);
        rc = vgpuGetUtilizationSample(recordOf(l), &entries[i]);
        // Only a success moves i on. If the second of three readings fails, the third lands in
        // entries[1] and the count becomes 2. When the list ends early, the result is that of the
        // last reading.
        if (rc == QZML_SUCCESS && ++i == *count)
            return QZML_SUCCESS;
    }
    *count = i;
    return rc;
}

// The time stamp parameter is unnamed because it is not used: each call takes fresh readings
// instead of selecting stored ones. Any failure becomes QZML_ERROR_NOT_FOUND and leaves *count
// unchanged.
qzmlReturn_t deviceGetPerProcessUtilizationSamples(qzmlDevice_t device, unsigned long long, unsigned int *count,
                                                   vgpuSampleEntry_t *entries)
{
    // never more than the caller's array holds
    unsigned int n = *count < kReadings ? *count : kReadings;
    if (vgpuGetUtilizationSamples(device, entries, &n) != QZML_SUCCESS)
        return QZML_ERROR_NOT_FOUND;
    *count = n;
    return QZML_SUCCESS;
}

// Nothing calls this yet.
qzmlReturn_t getPerProcessSampleEntries(const vgpuSampleEntry_t *ring, unsigned int last, unsigned int size,
                                        unsigned int *count, vgpuSampleEntry_t *entries)
{
    // The index steps below take a remainder by size, which is undefined for 0.
    if (size == 0)
        return QZML_ERROR_NOT_FOUND;
    unsigned int copied = 0;
    unsigned int i = (last + 1) % size;
    do {
        // Tested before each copy, so the caller's array is not overrun. Once full, *count already
        // equals the number copied; a count of 0 gives QZML_ERROR_NOT_FOUND.
        if (*count <= copied)
            return copied == 0 ? QZML_ERROR_NOT_FOUND : QZML_SUCCESS;
        entries[copied++] = ring[i];
        i = (i + 1) % size;
    } while (i != last % size);
    if (*count > copied)
        *count = copied;
    return QZML_SUCCESS;
}

// Writes one record per instance in list order. The instance list is loaded first, then read and
// folded by guest pid, and finally each instance looks up its own pid.
qzmlReturn_t tsapiDeviceGetVgpuUtilization(qzmlDevice_t device, unsigned long long lastSeenTimeStamp,
                                           qzmlValueType_t *sampleValType, unsigned int *count,
                                           qzmlVgpuInstanceUtilizationSample_t *samples)
{
    const qzml::ApiSite qzmlSite{loggingBaseName(__FILE__), __func__, __LINE__};
    if (const qzmlReturn_t rc = boardChecks(qzmlSite, device, __func__))
        return rc;
    if (!count || !sampleValType)
        return QZML_ERROR_INVALID_ARGUMENT;
    // An array with no places is refused, while a size query passes a null array and may have a
    // count of 0.
    if (samples && *count == 0)
        return QZML_ERROR_INVALID_ARGUMENT;
    bool done = false;
    if (const qzmlReturn_t rc = qzml::vgpuLoadAndSize(device, count, samples != nullptr, 0, done); done)
        return rc;
    vgpuDeviceContext_t *ctx = device->vgpuContext;
    Readings readings;
    if (const qzmlReturn_t rc = takeReadings(device, lastSeenTimeStamp, readings))
        return rc;
    if (updateVgpuInstanceHashTable(readings.table.get(), readings.entries.get(), readings.n) != QZML_SUCCESS)
        return QZML_ERROR_UNKNOWN;
    hashtable_t *table = readings.table.get();

    unsigned int written = 0;
    // *count is still the caller's limit here and becomes the number written only after the loop.
    for (qzmlListLink_t *l = ctx->instances.next; l != &ctx->instances && written < *count; l = l->next) {
        const vgpuInstanceRecord_t *r = recordOf(l);
        qzmlVgpuInstanceUtilizationSample_t &out = samples[written++];
        out.vgpuInstance = r->instanceId;
        const vgpuInstanceHtValue_t *v = vgpuInstanceHtIntKeyValGet(table, r->vmPid);
        // An instance without a folded reading still gets a record, with zero usage and the
        // caller's own time stamp.
        out.timeStamp = v ? v->timeStamp : lastSeenTimeStamp;
        qzmlValue_t *fields[VGPU_ENGINE_COUNT] = {&out.usage3d, &out.usage2d, &out.usageMemory, &out.usageEnc,
                                                  &out.usageDec};
        for (unsigned int e = 0; e < VGPU_ENGINE_COUNT; ++e)
            fields[e]->uiVal = v ? (unsigned int)v->values[e] : 0;
    }
    *count = written;
    *sampleValType = QZML_VALUE_TYPE_UNSIGNED_INT;
    return QZML_SUCCESS;
}

// Writes one record per process of each guest, so an instance may yield several records or none.
qzmlReturn_t tsapiDeviceGetVgpuProcessUtilization(qzmlDevice_t device, unsigned long long lastSeenTimeStamp,
                                                  unsigned int *count, qzmlVgpuProcessUtilizationSample_t *samples)
{
    const qzml::ApiSite qzmlSite{loggingBaseName(__FILE__), __func__, __LINE__};
    if (const qzmlReturn_t rc = boardChecks(qzmlSite, device, __func__))
        return rc;
    if (!count)
        return QZML_ERROR_INVALID_ARGUMENT;
    bool done = false;
    // Asks for 64 places whatever the number of instances, since the number of processes is not
    // known before the readings are taken. A call with 10 places gets the count set to 64 and the
    // size error.
    if (const qzmlReturn_t rc = qzml::vgpuLoadAndSize(device, count, samples != nullptr, kReadings, done); done)
        return rc;
    vgpuDeviceContext_t *ctx = device->vgpuContext;
    Readings readings;
    if (const qzmlReturn_t rc = takeReadings(device, lastSeenTimeStamp, readings))
        return rc;
    hashtable_t *table = readings.table.get();
    processInfoNode_t *raw = nullptr;
    const qzmlReturn_t folded = updateVgpuProcessInstanceHashTable(table, readings.entries.get(), readings.n, &raw);
    // Takes ownership before the result is tested, so a list left half built by an error is freed
    // too.
    std::unique_ptr<processInfoNode_t, ListDelete> processes(raw);
    if (folded != QZML_SUCCESS)
        return QZML_ERROR_UNKNOWN;

    unsigned int written = 0;
    for (qzmlListLink_t *l = ctx->instances.next; l != &ctx->instances; l = l->next) {
        const vgpuInstanceRecord_t *r = recordOf(l);
        const processInfoNode_t *node = getProcessInfoNode(processes.get(), r->vmPid);
        // An instance whose guest has no node starts with null and is passed over. The limit on
        // written stops further records once the array is full.
        for (const processInfoEntry_t *p = node ? node->processes : nullptr; p && written < *count; p = p->next) {
            const vgpuInstanceHtValue_t *v =
                vgpuInstanceHtIntKeyValGet(table, node->index + p->processId * kProcessKeyStride);
            if (!v)
                continue;
            qzmlVgpuProcessUtilizationSample_t &out = samples[written++];
            out.vgpuInstance = r->instanceId;
            out.pid = p->processId;
            memcpy(out.processName, p->processName, sizeof out.processName);
            out.timeStamp = v->timeStamp;
            unsigned int *fields[VGPU_ENGINE_COUNT] = {&out.usage3d, &out.usage2d, &out.usageMemory, &out.usageEnc,
                                                       &out.usageDec};
            // The cast drops the fraction, so a mean of 12.5 is reported as 12.
            for (unsigned int e = 0; e < VGPU_ENGINE_COUNT; ++e)
                *fields[e] = (unsigned int)v->values[e];
        }
    }
    *count = written;
    return QZML_SUCCESS;
}

qzmlReturn_t qzmlDeviceGetVgpuUtilization(qzmlDevice_t device, unsigned long long lastSeenTimeStamp,
                                          qzmlValueType_t *sampleValType, unsigned int *vgpuInstanceSamplesCount,
                                          qzmlVgpuInstanceUtilizationSample_t *utilizationSamples)
{
    QZML_ENTRY("(qzmlDevice_t device, unsigned long long lastSeenTimeStamp, qzmlValueType_t *sampleValType, unsigned "
               "int *vgpuInstanceSamplesCount, qzmlVgpuInstanceUtilizationSample_t *utilizationSamples)",
               "(%p %llu %p %p %p)", (void *)device, lastSeenTimeStamp, (void *)sampleValType,
               (void *)vgpuInstanceSamplesCount, (void *)utilizationSamples);
    // The lambda captures by reference, which is enough as its result is returned from this same
    // call.
    return qzml::apiRun(qzmlSite, [&] {
        return tsapiDeviceGetVgpuUtilization(device, lastSeenTimeStamp, sampleValType, vgpuInstanceSamplesCount,
                                             utilizationSamples);
    });
}

qzmlReturn_t qzmlDeviceGetVgpuProcessUtilization(qzmlDevice_t device, unsigned long long lastSeenTimeStamp,
                                                 unsigned int *vgpuProcessSamplesCount,
                                                 qzmlVgpuProcessUtilizationSample_t *utilizationSamples)
{
    QZML_ENTRY("(qzmlDevice_t device, unsigned long long lastSeenTimeStamp, unsigned int *vgpuProcessSamplesCount, "
               "qzmlVgpuProcessUtilizationSample_t *utilizationSamples)",
               "(%p %llu %p %p)", (void *)device, lastSeenTimeStamp, (void *)vgpuProcessSamplesCount,
               (void *)utilizationSamples);
    return qzml::apiRun(qzmlSite, [&] {
        return tsapiDeviceGetVgpuProcessUtilization(device, lastSeenTimeStamp, vgpuProcessSamplesCount,
                                                    utilizationSamples);
    });
}

} // extern "C"
