// How busy a board's engines are: one percentage per engine attribute, and the utilisation record.
#include "api_frame.h"
#include "device_queries.h"
#include "sysattr.h"

namespace {

// Reads engine load from driver attributes and reports it as percentages. An exported entry logs
// its arguments and calls a deviceGet function; the engine getters go through engineUtilization,
// which picks the attribute name, then deviceGetUtilizationRateLinux, which applies the percentage
// rule, and last deviceGetUtilizationLinux, which fetches the raw number. The utilisation record
// is put together from several such readings, one after the other, and stops at the first failure.
// Encoder statistics, encoder sessions and process samples have no source and report not
// supported. Nothing is cached, so each call reads the driver again.
constexpr unsigned int kMaxPercent = 100;

// Each engine has a per-instance attribute and an older plain one; the second is only tried
// when the first is absent.
struct EngineAttrs {
    const char *first;
    const char *second;
};

// The trailing 0 in the first name is the instance number, so only the first instance of an engine
// is reported.
constexpr EngineAttrs k3D{"usage_3d0", "usage_3d"};
constexpr EngineAttrs k2D{"usage_2d0", "usage_2d"};
constexpr EngineAttrs kEncoder{"usage_enc0", "usage_enc"};
constexpr EngineAttrs kDecoder{"usage_dec0", "usage_dec"};
constexpr EngineAttrs kFusion{"usage_fus0", "usage_fus"};

qzmlReturn_t engineUtilization(qzmlDevice_t device, const EngineAttrs &engine, unsigned int *percent,
                               unsigned int *period)
{
    // Only not found leads to the second name. Any other error is returned at once, so a real read
    // failure is not hidden by a second attempt. When both names are absent the caller gets the
    // second not found.
    qzmlReturn_t rc = deviceGetUtilizationRateLinux(device, engine.first, percent, period);
    if (rc == QZML_ERROR_NOT_FOUND)
        rc = deviceGetUtilizationRateLinux(device, engine.second, percent, period);
    return rc;
}

} // namespace

extern "C" {

// Hands out the raw number without a range rule, because power readings come through here as well
// and may well exceed 100. Percentage checks belong in the caller.
qzmlReturn_t deviceGetUtilizationLinux(qzmlDevice_t device, const char *attr, unsigned long long *value)
{
    return osGetUtilizationLinux(device->sysfsPath, attr, value);
}

// On a failed read neither percent nor period is written, so a caller must not use them without
// checking the result.
qzmlReturn_t deviceGetUtilizationRateLinux(qzmlDevice_t device, const char *attr, unsigned int *percent,
                                           unsigned int *period)
{
    unsigned long long value = 0;
    const qzmlReturn_t rc = deviceGetUtilizationLinux(device, attr, &value);
    if (rc != QZML_SUCCESS)
        return rc;
    // The period is optional; the utilisation record and the sample reader both pass null. It is a
    // fixed constant and not measured from the reading.
    if (period)
        *period = QZML_SAMPLING_PERIOD_US;
    // judged before it is narrowed, so a large reading never wraps into a percentage
    if (value > kMaxPercent) {
        // An impossible reading is logged and given out as 0 with success: 100 passes, 101 becomes
        // 0. Without the 64-bit test, 4294967346 would narrow to a believable 50.
        QZML_LOG(QZML_LVL_ERROR, "query for utilization of %s is out of range: %llu\n", attr, value);
        value = 0;
    }
    *percent = (unsigned int)value;
    return QZML_SUCCESS;
}

// The engine getters share this signature so that the sample code can pick one through a function
// pointer. A changed parameter list has to be changed there too.
qzmlReturn_t deviceGet3DUtilization(qzmlDevice_t device, unsigned int *percent, unsigned int *period)
{
    return engineUtilization(device, k3D, percent, period);
}

// Used for the utilisation record only; the sample code has no reader for the 2D engine.
qzmlReturn_t deviceGet2DUtilization(qzmlDevice_t device, unsigned int *percent, unsigned int *period)
{
    return engineUtilization(device, k2D, percent, period);
}

qzmlReturn_t deviceGetEncoderUtilization(qzmlDevice_t device, unsigned int *percent, unsigned int *period)
{
    return engineUtilization(device, kEncoder, percent, period);
}

qzmlReturn_t deviceGetDecoderUtilization(qzmlDevice_t device, unsigned int *percent, unsigned int *period)
{
    return engineUtilization(device, kDecoder, percent, period);
}

qzmlReturn_t deviceGetFusUtilization(qzmlDevice_t device, unsigned int *percent, unsigned int *period)
{
    return engineUtilization(device, kFusion, percent, period);
}

qzmlReturn_t deviceGetUtilizationRate(qzmlDevice_t device, qzmlUtilization_t *utilization)
{
    // Tested again here because the function is exported itself and can be reached without the
    // entry's check.
    if (!utilization)
        return QZML_ERROR_INVALID_ARGUMENT;
    // Fields are filled directly in the caller's record. If a later read fails, the earlier fields
    // already hold new values and the rest keep their old content, so a failed call leaves a mixed
    // record.
    qzmlReturn_t rc = deviceGet3DUtilization(device, &utilization->gpu, nullptr);
    if (rc == QZML_SUCCESS)
        rc = deviceGet2DUtilization(device, &utilization->g2d, nullptr);
    if (rc == QZML_SUCCESS)
        rc = deviceGetMemoryUtilization(device, &utilization->memory, nullptr);
    if (rc != QZML_SUCCESS)
        return rc;
    // This board's fusion attributes are never read; the field is set to 0 so that the record is
    // still complete and the call succeeds. On other boards a failed fusion read fails the whole
    // call, even though the other three values were obtained.
    if (device->pciDeviceId == QZ_QZ5500_IDENTITY) {
        utilization->fus = 0;
        return QZML_SUCCESS;
    }
    return deviceGetFusUtilization(device, &utilization->fus, nullptr);
}

qzmlReturn_t deviceGetUtilizationRates(qzmlDevice_t device, qzmlUtilization_t *utilization)
{
    return deviceGetUtilizationRate(device, utilization);
}

qzmlReturn_t deviceGetViolationStatus(qzmlDevice_t, qzmlPerfPolicyType_t, qzmlViolationTime_t *)
{
    return QZML_SUCCESS;
}

// None of the outputs is written, so they keep whatever the caller had in them.
qzmlReturn_t deviceGetEncoderStats(qzmlDevice_t, unsigned int *, unsigned int *, unsigned int *)
{
    return QZML_ERROR_NOT_SUPPORTED;
}

qzmlReturn_t deviceGetEncoderSessions(qzmlDevice_t, unsigned int *, void *) { return QZML_ERROR_NOT_SUPPORTED; }

// Every board and codec gets a capacity of 0 with success, so callers must read 0 as no capacity
// and not wait for an error. The pointer is written without a test and must not be null.
qzmlReturn_t deviceGetGpuEncoderCapacity(qzmlDevice_t, unsigned int, unsigned int *capacity)
{
    *capacity = 0;
    return QZML_SUCCESS;
}

// Nothing calls this yet.
qzmlReturn_t deviceGetPerProcessUtilizationSample(qzmlDevice_t) { return QZML_ERROR_NOT_SUPPORTED; }

qzmlReturn_t qzmlDeviceGetUtilizationRates(qzmlDevice_t device, qzmlUtilization_t *utilization)
{
    QZML_ENTRY("(qzmlDevice_t device, qzmlUtilization_t *utilization)", "(%p, %p)", (void *)device,
               (void *)utilization);
    // The null test given here covers the record pointer; the device is passed separately for
    // deviceEntry to deal with.
    return qzml::deviceEntry(qzmlSite, qzml::Platform::BeforeArgs, "tsapiDeviceGetUtilizationRates", device,
                             utilization != nullptr, [&] { return deviceGetUtilizationRates(device, utilization); });
}

qzmlReturn_t qzmlDeviceGetEncoderUtilization(qzmlDevice_t device, unsigned int *utilization,
                                             unsigned int *samplingPeriodUs)
{
    QZML_ENTRY("(qzmlDevice_t device, unsigned int *utilization, unsigned int *samplingPeriodUs)", "(%p, %p, %p)",
               (void *)device, (void *)utilization, (void *)samplingPeriodUs);
    // Both outputs are required at this level, although the getter underneath would accept a null
    // period. Passing null to skip the period works only for internal callers.
    return qzml::deviceEntry(qzmlSite, qzml::Platform::AfterArgs, "tsapiDeviceGetEncoderUtilization", device,
                             utilization && samplingPeriodUs,
                             [&] { return deviceGetEncoderUtilization(device, utilization, samplingPeriodUs); });
}

qzmlReturn_t qzmlDeviceGetDecoderUtilization(qzmlDevice_t device, unsigned int *utilization,
                                             unsigned int *samplingPeriodUs)
{
    QZML_ENTRY("(qzmlDevice_t device, unsigned int *utilization, unsigned int *samplingPeriodUs)", "(%p, %p, %p)",
               (void *)device, (void *)utilization, (void *)samplingPeriodUs);
    // Same contract as the encoder entry: a reading over 100 reaches the caller as 0 with success,
    // along with the fixed period.
    return qzml::deviceEntry(qzmlSite, qzml::Platform::AfterArgs, "tsapiDeviceGetDecoderUtilization", device,
                             utilization && samplingPeriodUs,
                             [&] { return deviceGetDecoderUtilization(device, utilization, samplingPeriodUs); });
}

qzmlReturn_t qzmlDeviceGetProcessSamples(qzmlDevice_t device, unsigned long long lastSeenTimeStamp,
                                         qzmlValueType_t *sampleValType, unsigned int *sampleCount,
                                         qzmlProcessSample_t *samples)
{
    QZML_ENTRY_SPELLED("Entering qzmlDeviceGetProcessSamples(qzmlDevice_t device, unsigned long long "
                       "lastSeenTimeStamp, qzmlValueType_t *sampleValType, unsigned int *sampleCount, "
                       "qzmlProcessSample_t *samples)(%p, %llu, %p, %p, %p)\n",
                       (void *)device, lastSeenTimeStamp, (void *)sampleValType, (void *)sampleCount,
                       (void *)samples);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        // Only the device is examined. The sample pointers are ignored and nothing is written, so
        // a caller must not expect the count to be set to 0.
        return device ? QZML_ERROR_NOT_SUPPORTED : QZML_ERROR_INVALID_ARGUMENT;
    });
}

qzmlReturn_t qzmlDeviceGetViolationStatus(qzmlDevice_t device, qzmlPerfPolicyType_t perfPolicyType,
                                          qzmlViolationTime_t *violTime)
{
    QZML_ENTRY("(qzmlDevice_t device, qzmlPerfPolicyType_t perfPolicyType, qzmlViolationTime_t *violTime)",
               "(%p %d %p)", (void *)device, (int)perfPolicyType, (void *)violTime);
    // The policy value is handed on without a range test; only the output pointer is judged here.
    return qzml::deviceEntry(qzmlSite, qzml::Platform::None, nullptr, device, violTime != nullptr,
                             [&] { return deviceGetViolationStatus(device, perfPolicyType, violTime); });
}

qzmlReturn_t qzmlDeviceGetEncoderStats(qzmlDevice_t device, unsigned int *sessionCount, unsigned int *averageFps,
                                       unsigned int *averageLatency)
{
    QZML_ENTRY("(qzmlDevice_t device, unsigned int *sessionCount, unsigned int *averageFps, unsigned int "
               "*averageLatency)",
               "(%p %p %p %p)", (void *)device, (void *)sessionCount, (void *)averageFps, (void *)averageLatency);
    // All three outputs must be given even though none gets filled: the pointer test belongs to
    // the entry, while the not supported answer comes from deviceGetEncoderStats.
    return qzml::deviceEntry(qzmlSite, qzml::Platform::None, nullptr, device,
                             sessionCount && averageFps && averageLatency,
                             [&] { return deviceGetEncoderStats(device, sessionCount, averageFps, averageLatency); });
}

} // extern "C"
