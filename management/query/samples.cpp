// Utilisation samples: one reading taken at the moment of the call, handed out through the
// ring walk that filters by the caller's last-seen time stamp.
#include "api_frame.h"
#include "device_queries.h"
#include "timelib_private.h"

namespace {

// A sample counts as new only when it is this much younger than the last one seen.
constexpr unsigned long long kFreshnessUs = 100;

// Lets 2D through although readerFor has no reader for it: such a request passes the entry's
// check, has its value type filled in, and is then refused by deviceGetUtilizationSamples.
bool validSamplingType(qzmlSamplingType_t type)
{
    switch (type) {
    case QZML_SAMPLING_3D:
    case QZML_SAMPLING_FB_MEMORY:
    case QZML_SAMPLING_ENCODER:
    case QZML_SAMPLING_DECODER:
    case QZML_SAMPLING_2D:
    case QZML_SAMPLING_FUSION:
        return true;
    default:
        return false;
    }
}

using Reader = qzmlReturn_t (*)(qzmlDevice_t, unsigned int *, unsigned int *);

// Engine behind a sampling type; the 2D type has none.
Reader readerFor(qzmlSamplingType_t type)
{
    switch (type) {
    case QZML_SAMPLING_3D:
        return deviceGet3DUtilization;
    case QZML_SAMPLING_FB_MEMORY:
        return deviceGetMemoryUtilization;
    case QZML_SAMPLING_ENCODER:
        return deviceGetEncoderUtilization;
    case QZML_SAMPLING_DECODER:
        return deviceGetDecoderUtilization;
    case QZML_SAMPLING_FUSION:
        return deviceGetFusUtilization;
    default:
        return nullptr;
    }
}

// The first comparison protects the unsigned subtraction: a stamp of 50 against a last-seen 80
// would otherwise wrap to a huge age and look new. With a last-seen of 1000, a stamp of 1100 is
// still old and 1101 is fresh.
bool fresh(unsigned long long timeStamp, unsigned long long lastSeen)
{
    return timeStamp > lastSeen && timeStamp - lastSeen > kFreshnessUs;
}

} // namespace

extern "C" {

qzmlReturn_t getSampleEntries(const qzmlSample_t *ring, qzmlSamplingType_t, unsigned int last, unsigned int size,
                              unsigned int *count, qzmlSample_t *samples, unsigned long long lastSeen)
{
    // An empty ring has to be turned away first, because the index arithmetic below divides by
    // size.
    if (size == 0)
        return QZML_ERROR_NOT_FOUND;
    unsigned int copied = 0;
    unsigned int wanted = 0; // fresh entries, for a caller that passed no array
    unsigned int i = (last + 1) % size;
    do {
        const qzmlSample_t &entry = ring[i];
        // The index moves on before the entry is judged, since continue in a do-while jumps to the
        // loop test and would otherwise see the same index again. Testing at the end also matters
        // for a ring of one, where the start index already equals last and a plain while would
        // visit nothing.
        i = (i + 1) % size;
        if (!fresh(entry.timeStamp, lastSeen))
            continue;
        // On input count is the array's capacity. When it is used up after some copies the walk
        // ends in success, and count already equals the number copied.
        if (*count <= copied)
            return copied == 0 ? QZML_ERROR_NOT_FOUND : QZML_SUCCESS;
        if (!samples) {
            ++wanted;
            continue;
        }
        samples[copied++] = entry;
    } while (i != last % size);

    // Only a call without an array can get here with wanted above zero, as copied grows only when
    // there is one. The caller learns the size it needs and can call again.
    if (wanted != 0) {
        *count = wanted;
        return QZML_ERROR_INSUFFICIENT_SIZE;
    }
    if (copied == 0)
        return QZML_ERROR_NOT_FOUND;
    // Count is only ever lowered here, so on success it tells how many array elements were really
    // filled.
    if (*count > copied)
        *count = copied;
    return QZML_SUCCESS;
}

qzmlReturn_t deviceGetUtilizationSamples(qzmlDevice_t device, qzmlSamplingType_t type, unsigned long long lastSeen,
                                         unsigned int *count, qzmlSample_t *samples)
{
    // The clock is read before the engine, so the stamp marks the start of the reading and not its
    // end.
    const unsigned long long now = timelib_usecSince1970();
    const Reader read = readerFor(type);
    if (!read)
        return QZML_ERROR_INVALID_ARGUMENT;
    unsigned int value = 0;
    // The null third argument says the sampling period is not wanted.
    const qzmlReturn_t rc = read(device, &value, nullptr);
    if (rc != QZML_SUCCESS)
        return rc;
    qzmlSample_t ring[1] = {};
    ring[0].timeStamp = now;
    ring[0].sampleValue.uiVal = value;
    // One slot with last 0 and size 1 makes the walk visit exactly this reading. A caller whose
    // last-seen stamp is 100 microseconds old or less gets not found, though the engine was read.
    return getSampleEntries(ring, type, 0, 1, count, samples, lastSeen);
}

qzmlReturn_t qzmlDeviceGetSamples(qzmlDevice_t device, qzmlSamplingType_t type, unsigned long long lastSeenTimeStamp,
                                  qzmlValueType_t *sampleValType, unsigned int *sampleCount, qzmlSample_t *samples)
{
    QZML_ENTRY("(qzmlDevice_t device, qzmlSamplingType_t type, unsigned long long lastSeenTimeStamp, "
               "qzmlValueType_t *sampleValType, unsigned int *sampleCount, qzmlSample_t *samples)",
               "(%p, %u, %llu, %p, %p, %p)", (void *)device, (unsigned int)type, lastSeenTimeStamp,
               (void *)sampleValType, (void *)sampleCount, (void *)samples);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        if (!device || !sampleValType || !sampleCount || !validSamplingType(type))
            return QZML_ERROR_INVALID_ARGUMENT;
        if (samples && *sampleCount == 0)
            return QZML_ERROR_INVALID_ARGUMENT;
        *sampleValType = QZML_VALUE_TYPE_UNSIGNED_INT;
        return deviceGetUtilizationSamples(device, type, lastSeenTimeStamp, sampleCount, samples);
    });
}

} // extern "C"
