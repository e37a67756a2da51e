// PCI Express link generation and width, from the standard attributes of the board's directory.
#include <cctype>
#include <cstdint>
#include <string>

#include "api_frame.h"
#include "device_queries.h"
#include "sysattr.h"

namespace {

// Answers PCI Express link queries by reading short text attributes from the board's directory and
// turning them into a lane count or a link generation. Control runs from a qzml entry, which logs
// its arguments and tests its output pointer, through a deviceGet function that names the
// attribute, to a reader built on osGetPcieAttr. Widths are parsed as decimal numbers, while
// speeds are matched on their first character alone. The functions share no state here, so each
// query reads the attribute again. Throughput and the replay counter have no source and report not
// supported.
constexpr unsigned int kPcieAttrSize = 32;

struct SpeedGeneration {
    char first; // first character of "2.5 GT/s", "5.0 GT/s", ...
    unsigned int generation;
};

// One character is enough to tell these speeds apart: "16.0 GT/s" is found by '1' and "32.0 GT/s"
// by '3'. A speed whose first digit is missing here, or repeats one already listed, would need a
// longer comparison.
constexpr SpeedGeneration kGenerations[] = {{'2', 1}, {'5', 2}, {'8', 3}, {'1', 4}, {'3', 5}};

} // namespace

extern "C" {

qzmlReturn_t osGetPcieAttr(qzmlDevice_t device, const char *attr, char *buf, unsigned int size)
{
    const std::string path = qzml::sysPath(qzml::SysPath::Child, device->sysfsPath, attr);
    return osGetSysAttr(path.c_str(), buf, size);
}

qzmlReturn_t osGetPcieAttrInt(qzmlDevice_t device, const char *attr, unsigned int *value)
{
    char buf[kPcieAttrSize];
    const qzmlReturn_t rc = osGetPcieAttr(device, attr, buf, sizeof buf);
    if (rc != QZML_SUCCESS)
        return rc;
    // Text that does not start with a digit, such as a word, a sign or an empty string, becomes
    // not supported here instead of a parser error. The cast matters because isdigit is undefined
    // for negative char values.
    if (!isdigit((unsigned char)buf[0]))
        return QZML_ERROR_NOT_SUPPORTED;
    long long lanes = 0;
    // The bounds are those of an unsigned int, so the cast below loses nothing; long long is
    // needed because UINT32_MAX does not fit a signed 32-bit result. On failure the caller's value
    // stays untouched.
    const qzmlReturn_t parsed = osParseNumber(buf, sizeof buf, 10, 0, UINT32_MAX, &lanes);
    if (parsed == QZML_SUCCESS)
        *value = (unsigned int)lanes;
    return parsed;
}

qzmlReturn_t osGetPcieLinkGen(qzmlDevice_t device, const char *attr, unsigned int *gen)
{
    char buf[kPcieAttrSize];
    const qzmlReturn_t rc = osGetPcieAttr(device, attr, buf, sizeof buf);
    if (rc != QZML_SUCCESS)
        return rc;
    // An empty or unlisted first character falls through the loop to not supported and leaves gen
    // unwritten.
    for (const SpeedGeneration &row : kGenerations) {
        if (row.first == buf[0]) {
            *gen = row.generation;
            return QZML_SUCCESS;
        }
    }
    return QZML_ERROR_NOT_SUPPORTED;
}

qzmlReturn_t deviceGetMaxPcieLinkWidth(qzmlDevice_t device, unsigned int *lanes)
{
    return osGetPcieAttrInt(device, "max_link_width", lanes);
}

qzmlReturn_t deviceGetCurrPcieLinkWidth(qzmlDevice_t device, unsigned int *lanes)
{
    const qzmlReturn_t rc = osGetPcieAttrInt(device, "current_link_width", lanes);
    // A current width of 0 is a valid number to the parser but no usable link, so it is turned
    // into not supported. The maximum width has no such rule and passes 0 on.
    if (rc == QZML_SUCCESS && *lanes == 0)
        return QZML_ERROR_NOT_SUPPORTED;
    return rc;
}

qzmlReturn_t deviceGetMaxPcieLinkGeneration(qzmlDevice_t device, unsigned int *gen)
{
    return osGetPcieLinkGen(device, "max_link_speed", gen);
}

qzmlReturn_t deviceGetCurrPcieLinkGeneration(qzmlDevice_t device, unsigned int *gen)
{
    return osGetPcieLinkGen(device, "current_link_speed", gen);
}

qzmlReturn_t qzmlDeviceGetMaxPcieLinkGeneration(qzmlDevice_t device, unsigned int *maxLinkGen)
{
    QZML_ENTRY("(qzmlDevice_t device, unsigned int *maxLinkGen)", "(%p, %p)", (void *)device, (void *)maxLinkGen);
    // The lambda leads to a write through maxLinkGen that nothing below checks, so the pointer
    // test has to be handed over here.
    return qzml::deviceEntry(qzmlSite, qzml::Platform::BeforeArgs, "tsapiDeviceGetMaxPcieLinkGeneration", device,
                             maxLinkGen != nullptr, [&] { return deviceGetMaxPcieLinkGeneration(device, maxLinkGen); });
}

qzmlReturn_t qzmlDeviceGetMaxPcieLinkWidth(qzmlDevice_t device, unsigned int *maxLinkWidth)
{
    QZML_ENTRY("(qzmlDevice_t device, unsigned int *maxLinkWidth)", "(%p, %p)", (void *)device,
               (void *)maxLinkWidth);
    return qzml::deviceEntry(qzmlSite, qzml::Platform::BeforeArgs, "tsapiDeviceGetMaxPcieLinkWidth", device,
                             maxLinkWidth != nullptr, [&] { return deviceGetMaxPcieLinkWidth(device, maxLinkWidth); });
}

qzmlReturn_t qzmlDeviceGetCurrPcieLinkGeneration(qzmlDevice_t device, unsigned int *currLinkGen)
{
    QZML_ENTRY("(qzmlDevice_t device, unsigned int *currLinkGen)", "(%p, %p)", (void *)device,
               (void *)currLinkGen);
    return qzml::deviceEntry(qzmlSite, qzml::Platform::BeforeArgs, "tsapiDeviceGetCurrPcieLinkGeneration", device,
                             currLinkGen != nullptr,
                             [&] { return deviceGetCurrPcieLinkGeneration(device, currLinkGen); });
}

qzmlReturn_t qzmlDeviceGetCurrPcieLinkWidth(qzmlDevice_t device, unsigned int *currLinkWidth)
{
    QZML_ENTRY("(qzmlDevice_t device, unsigned int *currLinkWidth)", "(%p, %p)", (void *)device,
               (void *)currLinkWidth);
    return qzml::deviceEntry(qzmlSite, qzml::Platform::BeforeArgs, "tsapiDeviceGetCurrPcieLinkWidth", device,
                             currLinkWidth != nullptr,
                             [&] { return deviceGetCurrPcieLinkWidth(device, currLinkWidth); });
}

qzmlReturn_t qzmlDeviceGetPcieThroughput(qzmlDevice_t device, qzmlPcieUtilCounter_t counter, unsigned int *value)
{
    QZML_ENTRY("(qzmlDevice_t device, qzmlPcieUtilCounter_t counter, unsigned int *value)", "(%p, %d, %p)",
               (void *)device, (int)counter, (void *)value);
    // Neither argument is looked at, so a null device or value gets the same answer as a valid
    // one.
    return qzml::apiRun(qzmlSite, []() -> qzmlReturn_t { return QZML_ERROR_NOT_SUPPORTED; });
}

qzmlReturn_t qzmlDeviceGetPcieReplayCounter(qzmlDevice_t device, unsigned int *value)
{
    QZML_ENTRY("(qzmlDevice_t device, unsigned int *value)", "(%p, %p)", (void *)device, (void *)value);
    return qzml::apiRun(qzmlSite, []() -> qzmlReturn_t { return QZML_ERROR_NOT_SUPPORTED; });
}

} // extern "C"
