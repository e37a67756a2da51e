// Board serial and UUID, and the pass that makes serials unique across boards on request.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "api_frame.h"
#include "device_queries.h"
#include "sysattr.h"
#include "vgpu_records.h"

namespace {

// Lives as long as the loaded library: a new initialisation does not run the pass again.
qzmlFetchOnce_t uniqueSerialOnce;

// Given to the log as the function name, because the messages come from uniqueSerialPass while the
// exported function carries this name.
constexpr const char *kPassName = "tsapiInitializeUniqueSerial";

// The serial is kept in the device record, and both the pass and qzmlDeviceGetSerial fill it
// through the same serialCache. That is why a suffix added by the pass is still there when a
// caller asks later.
qzmlReturn_t fillSerial(qzmlDevice_t device)
{
    return qzml::fetchOnce(device->serialCache,
                           [&] { return deviceGetSerial(device, device->serial, sizeof device->serial); });
}

qzmlReturn_t fillUuid(qzmlDevice_t device)
{
    return qzml::fetchOnce(device->uuidCache, [&] { return deviceGetUUID(device, device->uuid); });
}

// A single board cannot clash with another, so the variable is not even looked up for it. The
// value must be exactly "1"; "01" or "yes" leave the pass off.
bool passRequested()
{
    char value[16];
    return globals.deviceCount != 1 && zkosGetEnv("__QZML_UNIQUE_SERIAL", value, sizeof value) == 0 &&
           strcmp(value, "1") == 0;
}

// Appends "-<n>" to a kept serial. A serial too long for the field gives up its tail, so the
// suffix (and with it the serial's uniqueness) always survives.
void appendSuffix(char (&serial)[32], unsigned int n)
{
    char suffix[3];
    snprintf(suffix, sizeof suffix, "-%u", n % 10);
    // With a two-character suffix this is 32 - 1 - 2 = 29. A 31-character serial therefore keeps
    // its first 29 characters, the suffix takes positions 29 and 30, and the terminator lands on
    // 31.
    const size_t room = sizeof serial - 1 - strlen(suffix);
    const size_t keep = std::min(strlen(serial), room);
    // The terminator is copied too; it is what cuts off the rest of a serial longer than the kept
    // part.
    memcpy(serial + keep, suffix, strlen(suffix) + 1);
}

qzmlReturn_t uniqueSerialPass()
{
    if (!passRequested())
        return QZML_SUCCESS;
    QZML_LOG_AT(QZML_LVL_DEBUG, loggingBaseName(__FILE__), kPassName, __LINE__,
                "Running with __QZML_UNIQUE_SERIAL on\n");

    std::vector<qzmlDeviceRecord_t *> kept;
    for (uint32_t i = 0; i < globals.deviceCount && i < QZML_MAX_DEVICES; ++i) {
        qzmlDeviceRecord_t *dev = &globals.devices[i];
        AllocateVgpuDevice(dev);
        // A board without a readable serial is left out of the comparison and does not fail the
        // pass.
        if (fillSerial(dev) != QZML_SUCCESS)
            continue;
        // The UUID decides the order among equal serials, so a missing one stops the pass. This
        // happens before the suffix loop, so no serial has been changed yet.
        if (fillUuid(dev) != QZML_SUCCESS) {
            QZML_LOG_AT(QZML_LVL_ERROR, loggingBaseName(__FILE__), kPassName, __LINE__,
                        "GPU returned serial but no UUID\n");
            return QZML_ERROR_UNKNOWN;
        }
        kept.push_back(dev);
    }

    // Sorting puts equal serials side by side for the run search below. The UUID as second key
    // makes the numbering independent of the order in which boards were found: of two boards with
    // the same serial, the lower UUID gets "-0" and the other "-1".
    std::sort(kept.begin(), kept.end(), [](const qzmlDeviceRecord_t *a, const qzmlDeviceRecord_t *b) {
        const int bySerial = strcmp(a->serial, b->serial);
        return bySerial != 0 ? bySerial < 0 : strcmp(a->uuid, b->uuid) < 0;
    });

    for (size_t start = 0; start < kept.size();) {
        // The run is the half-open range from start to end; a run of one is a serial that is
        // already unique and keeps its text.
        size_t end = start + 1;
        while (end < kept.size() && strcmp(kept[end]->serial, kept[start]->serial) == 0)
            ++end;
        if (end - start > 1) {
            // suffix only after the whole run is found: it changes the texts compared
            for (size_t i = start; i < end; ++i)
                appendSuffix(kept[i]->serial, (unsigned int)(i - start));
        }
        start = end;
    }
    return QZML_SUCCESS;
}

} // namespace

extern "C" {

qzmlReturn_t deviceGetSerial(qzmlDevice_t device, char *serial, unsigned int size)
{
    return osGetHwmonAttr(device->sysfsPath, "serial", serial, size);
}

qzmlReturn_t deviceGetUUID(qzmlDevice_t device, char *uuid)
{
    // The size comes from the record's field because uuid is a plain pointer here, so the caller's
    // buffer must be at least that large.
    return osGetHwmonAttr(device->sysfsPath, "uuid", uuid, sizeof device->uuid);
}

qzmlReturn_t tsapiInitializeUniqueSerial(void)
{
    return qzml::fetchOnce(uniqueSerialOnce, uniqueSerialPass);
}

qzmlReturn_t qzmlDeviceGetSerial(qzmlDevice_t device, char *serial, unsigned int length)
{
    QZML_ENTRY("(qzmlDevice_t device, char *serial, unsigned int length)", "(%p, %p, %d)", (void *)device,
               (void *)serial, (int)length);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        if (!device || !serial)
            return QZML_ERROR_INVALID_ARGUMENT;
        // The pass must finish before the text is copied, or the caller could get a serial that
        // still lacks its suffix. If the pass fails, the query fails with its code.
        qzmlReturn_t rc = tsapiInitializeUniqueSerial();
        if (rc == QZML_SUCCESS)
            rc = fillSerial(device);
        if (rc != QZML_SUCCESS)
            return rc;
        return qzml::copyKeptText(device->serial, serial, length, QZML_ERROR_INSUFFICIENT_SIZE);
    });
}

qzmlReturn_t qzmlDeviceGetUUID(qzmlDevice_t device, char *uuid, unsigned int length)
{
    QZML_ENTRY("(qzmlDevice_t device, char *uuid, unsigned int length)", "(%p, %p, %d)", (void *)device,
               (void *)uuid, (int)length);
    return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t {
        if (!device || !uuid)
            return QZML_ERROR_INVALID_ARGUMENT;
        // No pass is needed first, since it compares UUIDs but never changes them.
        const qzmlReturn_t rc = fillUuid(device);
        if (rc != QZML_SUCCESS)
            return rc;
        return qzml::copyKeptText(device->uuid, uuid, length, QZML_ERROR_INSUFFICIENT_SIZE);
    });
}

} // extern "C"
