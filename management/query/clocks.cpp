// Current, maximum and default frequency of each clock domain.
#include "api_frame.h"
#include "device_queries.h"
#include "sysattr.h"

namespace {

// Answers clock queries by mapping a clock type to one table row that holds an hwmon node name and
// a default frequency. Current and maximum readings use the node name to read the driver's figure,
// and a maximum that is not found falls back to the default of the same row. The exported entry
// points log their arguments and wrap these internal functions, which expect a valid output
// pointer. The table is indexed directly by type, so its row order must match the enum.
struct ClockDomain {
    const char *node; // hwmon node of kfreq_<node> and max_freq_<node>; none for some types
    // Frequency in kHz, so 1300000 is 1.3 GHz; it also stands in for a maximum that is not found.
    unsigned int defaultKHz;
};

// indexed by qzmlClockType_t
constexpr ClockDomain kClockDomains[] = {
    {"3d", 1300000},   {"3d", 1300000}, {"ddr0", 1000000}, {"hd", 1000000},
    {"3d", 1300000},   {"2d", 1500000}, {"hd", 1000000},   {"hd", 1000000},
    {"fus", 1500000},  {"ddr0", 1000000}, {nullptr, 800000}, {nullptr, 1350000},
};
// Taken from the table, so a new row also widens the range checks below.
constexpr unsigned int kClockTypeCount = sizeof kClockDomains / sizeof kClockDomains[0];

} // namespace

extern "C" {

const char *convertClockTypeToNodeName(qzmlClockType_t type)
{
    // Types 10 and 11 have a row but no node, so they give null just like a type past the end, and
    // callers turn both into an invalid argument.
    return type < kClockTypeCount ? kClockDomains[type].node : nullptr;
}

qzmlReturn_t deviceGetClockInfo(qzmlDevice_t device, qzmlClockType_t type, unsigned int *clock)
{
    const char *node = convertClockTypeToNodeName(type);
    if (!node)
        return QZML_ERROR_INVALID_ARGUMENT;
    return osGetClockCurFreq(device, node, clock);
}

qzmlReturn_t deviceGetMaxClockInfo(qzmlDevice_t device, qzmlClockType_t type, unsigned int *clock)
{
    const char *node = convertClockTypeToNodeName(type);
    if (!node)
        return QZML_ERROR_INVALID_ARGUMENT;
    const qzmlReturn_t rc = osGetClockMaxFreq(device, node, clock);
    // Only a missing attribute is replaced by the default; other errors reach the caller
    // unchanged.
    return rc == QZML_ERROR_NOT_FOUND ? deviceGetDefaultClockInfo(device, type, clock) : rc;
}

// Reads no hardware, so types 10 and 11 succeed here with 800000 and 1350000 although the current
// and maximum queries refuse them.
qzmlReturn_t deviceGetDefaultClockInfo(qzmlDevice_t, qzmlClockType_t type, unsigned int *clock)
{
    if (type >= kClockTypeCount)
        return QZML_ERROR_NOT_SUPPORTED;
    *clock = kClockDomains[type].defaultKHz;
    return QZML_SUCCESS;
}

// Nothing calls this yet.
qzmlReturn_t deviceGetClock(qzmlDevice_t device, qzmlClockType_t type, qzmlClockId_t id, unsigned int *clock)
{
    switch (id) {
    case QZML_CLOCK_ID_CURRENT:
        return deviceGetClockInfo(device, type, clock);
    case QZML_CLOCK_ID_MAX:
        return deviceGetMaxClockInfo(device, type, clock);
    default:
        QZML_LOG(QZML_LVL_ERROR, "clockId %d does not match any of the qzmlClockId_t types\n", (int)id);
        return QZML_ERROR_INVALID_ARGUMENT;
    }
}

qzmlReturn_t qzmlDeviceGetClockInfo(qzmlDevice_t device, qzmlClockType_t type, unsigned int *clock)
{
    QZML_ENTRY("(qzmlDevice_t device, qzmlClockType_t type, unsigned int *clock)", "(%p, %d, %p)", (void *)device,
               (int)type, (void *)clock);
    return qzml::deviceEntry(qzmlSite, qzml::Platform::BeforeArgs, "tsapiDeviceGetClockInfo", device, clock != nullptr,
                             [&] { return deviceGetClockInfo(device, type, clock); });
}

qzmlReturn_t qzmlDeviceGetMaxClockInfo(qzmlDevice_t device, qzmlClockType_t type, unsigned int *clock)
{
    QZML_ENTRY("(qzmlDevice_t device, qzmlClockType_t type, unsigned int *clock)", "(%p, %d, %p)", (void *)device,
               (int)type, (void *)clock);
    return qzml::deviceEntry(qzmlSite, qzml::Platform::BeforeArgs, "tsapiDeviceGetMaxClockInfo", device,
                             clock != nullptr, [&] { return deviceGetMaxClockInfo(device, type, clock); });
}

qzmlReturn_t qzmlDeviceGetSupportedGraphicsClocks(qzmlDevice_t device, unsigned int memoryClockMHz,
                                                  unsigned int *count, unsigned int *clocksMHz)
{
    QZML_ENTRY("(qzmlDevice_t device, unsigned int memoryClockMHz, unsigned int *count, unsigned int *clocksMHz)",
               "(%p, %u, %p, %p)", (void *)device, memoryClockMHz, (void *)count, (void *)clocksMHz);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        // A count of 0 asks without a buffer, while a nonzero count needs one. Valid arguments
        // still end in not found, and the count is left as it was.
        if (!device || !count || memoryClockMHz == 0)
            return QZML_ERROR_INVALID_ARGUMENT;
        // no clock table behind it
        return *count != 0 && !clocksMHz ? QZML_ERROR_INVALID_ARGUMENT : QZML_ERROR_NOT_FOUND;
    });
}

} // extern "C"
