// Temperature, fan speed, power draw and power limit, each with the driver's plausibility rules.
#include <algorithm>
#include <cstdint>

#include "api_frame.h"
#include "device_queries.h"
#include "sysattr.h"

namespace {

// hundredths of a degree Celsius
constexpr int kMinTemperature = -4999;
// Both bounds are accepted values, so the plausible range runs from -49.99 to 150.00 degrees.
constexpr int kMaxTemperature = 15000;

// Stands in as full scale when the board's own maximum cannot be read.
constexpr unsigned int kDefaultFanMaxRpm = 7000;
// Serves twice: as the border between a percentage and a rotation speed, and as the cap on the
// converted result.
constexpr unsigned long long kMaxFanPercent = 100;

constexpr unsigned long long kMaxPower = 500;
// Applies to the limit only; a power draw below 10 watts is an ordinary reading and is passed on.
constexpr unsigned long long kMinPowerLimit = 10;
constexpr unsigned int kDefaultPowerLimit = 150;

// Stores the reading, or 0 when the read failed; fix maps a reading to what is stored.
template <class Fix>
qzmlReturn_t readWatts(qzmlDevice_t device, const char *attr, unsigned int *watts, Fix fix)
{
    // The reading stays 64 bits wide until fix has judged it, so a huge value is rejected and not
    // cut to a plausible one.
    unsigned long long value = 0;
    const qzmlReturn_t rc = deviceGetUtilizationLinux(device, attr, &value);
    *watts = rc == QZML_SUCCESS ? fix(value) : 0;
    return rc;
}

} // namespace

extern "C" {

qzmlReturn_t deviceGetTemperature(qzmlDevice_t device, qzmlTemperatureSensors_t, int *temp)
{
    long long value = 0;
    // The bounds are those of a 32-bit int, which keeps the cast below exact.
    const qzmlReturn_t rc = osGetHwmonNumber(device->sysfsPath, "temperature", INT32_MIN, INT32_MAX, &value);
    *temp = rc == QZML_SUCCESS ? (int)value : 0;
    if (rc != QZML_SUCCESS)
        return rc;
    // An implausible reading is still left in temp while the result says not found, so callers
    // must look at the code before the value. 15000 passes, 15001 does not.
    return *temp >= kMinTemperature && *temp <= kMaxTemperature ? QZML_SUCCESS : QZML_ERROR_NOT_FOUND;
}

qzmlReturn_t deviceGetFanMaxSpeed(qzmlDevice_t device, unsigned int *rpm)
{
    // A failed read is replaced by the default and never reported, so the result is always
    // success. An attribute that really reads 0 is passed on as 0, which the caller has to allow
    // for.
    long long value = 0;
    *rpm = osGetHwmonNumber(device->sysfsPath, "fan_max_speed", 0, UINT32_MAX, &value) == QZML_SUCCESS
               ? (unsigned int)value
               : kDefaultFanMaxRpm;
    return QZML_SUCCESS;
}

qzmlReturn_t deviceGetFanSpeed(qzmlDevice_t device, unsigned int *percent)
{
    // a 32-bit reading keeps reading x 100 inside 64 bits
    long long value = 0;
    const qzmlReturn_t rc = osGetHwmonNumber(device->sysfsPath, "fan_speed", 0, UINT32_MAX, &value);
    *percent = 0;
    if (rc != QZML_SUCCESS)
        return rc;
    // Exactly 100 still counts as a percentage; from 101 on the value is converted.
    if ((unsigned long long)value <= kMaxFanPercent) {
        *percent = (unsigned int)value;
        return rc;
    }
    // above 100 the driver reports revolutions per minute
    unsigned int fullScale = 0;
    deviceGetFanMaxSpeed(device, &fullScale);
    // Guards the division; with a full scale of 0 the percentage stays at the 0 stored earlier.
    // With a full scale of 7000, a reading of 3500 gives 350000 / 7000 = 50, and 9000 gives 128,
    // which is capped to 100.
    if (fullScale != 0)
        *percent =
            (unsigned int)std::min<unsigned long long>((unsigned long long)value * 100 / fullScale, kMaxFanPercent);
    return rc;
}

qzmlReturn_t deviceGetPowerUsage(qzmlDevice_t device, unsigned int *watts)
{
    // A reading above 500 watts is reported as 0 together with success, so 0 can mean an
    // implausible value as well as no draw.
    return readWatts(device, "power", watts,
                     [](unsigned long long v) { return v <= kMaxPower ? (unsigned int)v : 0u; });
}

qzmlReturn_t deviceGetPowerLimit(qzmlDevice_t device, unsigned int *watts)
{
    // Readings outside 10 to 500 become 150 with success. The default does not cover a failed
    // read: readWatts then stores 0 and returns the error.
    return readWatts(device, "power_limit", watts, [](unsigned long long v) {
        return v >= kMinPowerLimit && v <= kMaxPower ? (unsigned int)v : kDefaultPowerLimit;
    });
}

qzmlReturn_t qzmlDeviceGetTemperature(qzmlDevice_t device, qzmlTemperatureSensors_t sensorType, int *temp)
{
    QZML_ENTRY("(qzmlDevice_t device, qzmlTemperatureSensors_t sensorType, int *temp)", "(%p, %d, %p)",
               (void *)device, (int)sensorType, (void *)temp);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        // The sensor type is tested only here, because deviceGetTemperature ignores that argument.
        if (!device || !temp || sensorType != QZML_TEMPERATURE_GPU)
            return QZML_ERROR_INVALID_ARGUMENT;
        return deviceGetTemperature(device, sensorType, temp);
    });
}

qzmlReturn_t qzmlDeviceGetFanSpeed(qzmlDevice_t device, unsigned int *speed)
{
    QZML_ENTRY("(qzmlDevice_t device, unsigned int *speed)", "(%p, %p)", (void *)device, (void *)speed);
    return qzml::deviceEntry(qzmlSite, qzml::Platform::None, nullptr, device, speed != nullptr,
                             [&] { return deviceGetFanSpeed(device, speed); });
}

qzmlReturn_t qzmlDeviceGetPowerUsage(qzmlDevice_t device, unsigned int *power)
{
    QZML_ENTRY("(qzmlDevice_t device, unsigned int *power)", "(%p, %p)", (void *)device, (void *)power);
    return qzml::deviceEntry(qzmlSite, qzml::Platform::BeforeArgs, "tsapiDeviceGetPowerUsage", device, power != nullptr,
                             [&] { return deviceGetPowerUsage(device, power); });
}

qzmlReturn_t qzmlDeviceGetEnforcedPowerLimit(qzmlDevice_t device, unsigned int *limit)
{
    QZML_ENTRY("(qzmlDevice_t device, unsigned int *limit)", "(%p, %p)", (void *)device, (void *)limit);
    // What is returned is the driver's power_limit attribute after the plausibility rule, so the
    // caller may see the default of 150.
    return qzml::deviceEntry(qzmlSite, qzml::Platform::None, nullptr, device, limit != nullptr,
                             [&] { return deviceGetPowerLimit(device, limit); });
}

qzmlReturn_t qzmlDeviceGetThermalViolationStatus(qzmlDevice_t device, qzmlViolationTime_t *violTime)
{
    QZML_ENTRY_SPELLED("Entering qzmlDeviceGetThermalViolationStatus(qzmlDevice_t device, qzmlViolationTime_t "
                       "*violTime)(%p, %p)\n",
                       (void *)device, (void *)violTime);
    // The policy is fixed to thermal; otherwise this takes the same path as
    // qzmlDeviceGetViolationStatus.
    return qzml::deviceEntry(qzmlSite, qzml::Platform::AfterArgs, "tsapiDeviceGetThermalViolationStatus", device,
                             violTime != nullptr,
                             [&] { return deviceGetViolationStatus(device, QZML_PERF_POLICY_THERMAL, violTime); });
}

} // extern "C"
