/* The frame every exported query and control entry runs in: entry line, apiEnter, checks,
 * optional platform check, worker, apiExit, return line - all logged at one source position. */
#ifndef QZML_API_FRAME_H
#define QZML_API_FRAME_H

#include "logging_private.h"
#include "qzml_internal.h"

namespace qzml {

struct ApiSite {
    const char *file;
    const char *func;
    int line;
};

/* Usage:
 *   QZML_ENTRY("(unsigned int *deviceCount)", "(%p)", (void *)deviceCount);
 *   return qzml::apiRun(qzmlSite, [&]() -> qzmlReturn_t { checks...; return worker(); });
 * Runs body between apiEnter and apiExit; body returns the entry's result. */
template <class Body>
qzmlReturn_t apiRun(const ApiSite &site, Body &&body)
{
    qzmlReturn_t rc = apiEnter();
    if (rc != QZML_SUCCESS) {
        QZML_LOG_AT(QZML_LVL_DEBUG, site.file, site.func, site.line, "apiEnter() failed. Returning %d (%s)\n",
                    (int)rc, qzmlErrorString(rc));
        return rc;
    }
    rc = body();
    apiExit();
    QZML_LOG_AT(QZML_LVL_DEBUG, site.file, site.func, site.line, "Returning %d (%s)\n", (int)rc, qzmlErrorString(rc));
    return rc;
}

/* Platform check of the entries that need one; worker is the name of the entry's back end. */
qzmlReturn_t platformCheck(const ApiSite &site, qzmlDevice_t device, const char *worker);

} // namespace qzml

/* Entry line "Entering <func><signature> (<args>)"; argFormat carries its own brackets. */
#define QZML_ENTRY(signature, argFormat, ...)                                                            \
    const qzml::ApiSite qzmlSite{loggingBaseName(__FILE__), __func__, __LINE__};                                   \
    QZML_LOG_AT(QZML_LVL_DEBUG, qzmlSite.file, qzmlSite.func, qzmlSite.line, "Entering %s%s " argFormat "\n", \
                __func__, signature __VA_OPT__(, ) __VA_ARGS__)

/* Entry line whose name and signature are spelled into the format itself. */
#define QZML_ENTRY_SPELLED(format, ...)                                                                  \
    const qzml::ApiSite qzmlSite{loggingBaseName(__FILE__), __func__, __LINE__};                                   \
    QZML_LOG_AT(QZML_LVL_DEBUG, qzmlSite.file, qzmlSite.func, qzmlSite.line, format __VA_OPT__(, ) __VA_ARGS__)

#define QZML_PLATFORM_CHECK(device, worker)                                          \
    do {                                                                             \
        if (qzmlReturn_t qzmlPlatformRc = qzml::platformCheck(qzmlSite, device, worker)) \
            return qzmlPlatformRc;                                                   \
    } while (0)

#endif
