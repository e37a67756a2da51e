// The frame every exported query and control entry runs in: entry line, apiEnter, checks,
// optional platform check, worker, apiExit, return line - all logged at one source position.
#pragma once

#include "logging_private.h"
#include "qzml_internal.h"

namespace qzml {

struct ApiSite {
    const char *file;
    const char *func;
    int line;
};

// Usage:
//   QZML_ENTRY("(unsigned int *deviceCount)", "(%p)", (void *)deviceCount);
//   return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t { checks...; return worker(); });
// Runs body between apiEnter and apiExit; body returns the entry's result.
template <class Body>
qzmlReturn_t apiRun(const ApiSite &site, Body &&body)
{
    qzmlReturn_t rc = apiEnter();
    if (rc != QZML_SUCCESS) {
        QZML_LOG_AT(QZML_LVL_DEBUG, site.file, site.func, site.line, "apiEnter() failed. Returning %d (%s)\n", (int)rc,
                    qzmlErrorString(rc));
        return rc;
    }
    rc = body();
    apiExit();
    QZML_LOG_AT(QZML_LVL_DEBUG, site.file, site.func, site.line, "Returning %d (%s)\n", (int)rc, qzmlErrorString(rc));
    return rc;
}

// Platform check of the entries that need one; worker is the name of the entry's back end.
qzmlReturn_t platformCheck(const ApiSite &site, qzmlDevice_t device, const char *worker);

// Where a device entry runs its platform check: not at all, before its argument checks or after them.
enum class Platform { None, BeforeArgs, AfterArgs };

// The shape of the single-device entries: a null device or any missing pointer (argsGiven false) is an
// invalid argument, the platform check runs where the entry has it, then the back end.
template <class Body>
qzmlReturn_t deviceEntry(const ApiSite &site, Platform platform, const char *worker, qzmlDevice_t device,
                         bool argsGiven, Body &&body)
{
    return apiRun(site, [&]() -> qzmlReturn_t {
        if (platform == Platform::BeforeArgs)
            if (const qzmlReturn_t rc = platformCheck(site, device, worker))
                return rc;
        if (!device || !argsGiven)
            return QZML_ERROR_INVALID_ARGUMENT;
        if (platform == Platform::AfterArgs)
            if (const qzmlReturn_t rc = platformCheck(site, device, worker))
                return rc;
        return body();
    });
}

} // namespace qzml

// Entry line "Entering <func><signature> (<args>)"; argFormat carries its own brackets.
#define QZML_ENTRY(signature, argFormat, ...)                                                                          \
    const qzml::ApiSite qzmlSite{loggingBaseName(__FILE__), __func__, __LINE__};                                       \
    QZML_LOG_AT(QZML_LVL_DEBUG, qzmlSite.file, qzmlSite.func, qzmlSite.line, "Entering %s%s " argFormat "\n",          \
                __func__, signature __VA_OPT__(, ) __VA_ARGS__)

// Entry line whose name and signature are spelled into the format itself.
#define QZML_ENTRY_SPELLED(format, ...)                                                                                \
    const qzml::ApiSite qzmlSite{loggingBaseName(__FILE__), __func__, __LINE__};                                       \
    QZML_LOG_AT(QZML_LVL_DEBUG, qzmlSite.file, qzmlSite.func, qzmlSite.line, format __VA_OPT__(, ) __VA_ARGS__)

// Returns from the enclosing body when the platform check of site's entry fails.
#define QZML_PLATFORM_CHECK(site, device, worker)                                                                      \
    do {                                                                                                               \
        if (const qzmlReturn_t qzmlPlatformRc = qzml::platformCheck(site, device, worker))                             \
            return qzmlPlatformRc;                                                                                     \
    } while (0)
