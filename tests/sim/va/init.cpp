// Driver entry: the vtable libva checks, capability counts, and the leak report at terminate.
#include <va/va_drmcommon.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "call.h"
#include "caps.h"
#include "formats.h"

namespace qzsim::va {
namespace {

constexpr const char *kVendor = "qzsim VA simulation driver";

// One line per object still alive; an empty report means nothing leaked.
void writeLeakReport(Driver &d)
{
    // Collects one JSON object per line, in memory first, so the same text can go to a file or to
    // stderr.
    std::string report;
    auto add = [&](const char *kind, uint32_t id, const std::string &extra) {
        char line[160];
        std::snprintf(line, sizeof line, "{\"leak\":\"%s\",\"id\":\"0x%x\"%s}\n", kind, id, extra.c_str());
        report += line;
    };
    for (auto &[id, s] : d.surfaces.items) {
        add("surface", id, "");
        // An imported surface yields a second line with the same id, naming the descriptor behind
        // it.
        if (s->import)
            add("import", id, ",\"fd\":" + std::to_string(s->import->fd));
    }
    for (auto &[id, b] : d.buffers.items)
        add("buffer", id, std::string(",\"type\":\"") + vaBufferTypeStr(b->type) + "\"");
    for (auto &[id, c] : d.contexts.items)
        add("context", id, "");
    for (auto &[id, c] : d.configs.items)
        add("config", id, "");
    for (auto &[id, i] : d.images.items)
        add("image", id, "");
    for (auto &[id, s] : d.subpictures.items)
        add("subpicture", id, "");
    for (VASurfaceID id : d.lostOutputs) {
        char line[80];
        std::snprintf(line, sizeof line, "{\"lost\":\"output\",\"surface\":\"0x%x\"}\n", id);
        report += line;
    }
    if (!d.knobs.report.empty()) {
        // Mode "a" appends, so successive drivers can share one report file, and "e" sets
        // close-on-exec. The file is opened even for an empty report, while the stderr branch
        // stays silent then.
        if (FILE *f = std::fopen(d.knobs.report.c_str(), "ae")) {
            std::fputs(report.c_str(), f);
            std::fclose(f);
        }
    } else if (!report.empty()) {
        std::fprintf(stderr, "qzsim-va: objects alive at vaTerminate:\n%s", report.c_str());
    }
}

// Reports what is still alive before destroying the driver, as the report walks its object tables.
// The inner block ends the Call's lifetime before the Driver it was created from is deleted.
VAStatus terminate(VADriverContextP ctx)
{
    Driver *d = &driverOf(ctx);
    {
        Call c(ctx, "vaTerminate");
        c.line.num("surfaces", (long long)d->surfaces.items.size())
            .num("buffers", (long long)d->buffers.items.size())
            .num("contexts", (long long)d->contexts.items.size())
            .num("overruns", d->overruns);
        writeLeakReport(*d);
        c.done(VA_STATUS_SUCCESS);
    }
    // Closes ownDrmFd alone; the descriptor recorded from libva in drmFd is left open.
    if (d->ownDrmFd >= 0)
        ::close(d->ownDrmFd);
    delete d;
    ctx->pDriverData = nullptr;
    return VA_STATUS_SUCCESS;
}

} // namespace
} // namespace qzsim::va

// The extra level lets the version macros expand before ## pastes them. Pasting directly would put
// the text VA_MAJOR_VERSION into the symbol, and libva looks the entry point up by its numeric
// name.
#define QZSIM_VA_INIT_NAME(maj, min) QZSIM_VA_INIT_NAME2(maj, min)
#define QZSIM_VA_INIT_NAME2(maj, min) __vaDriverInit_##maj##_##min

extern "C" __attribute__((visibility("default"))) VAStatus QZSIM_VA_INIT_NAME(VA_MAJOR_VERSION,
                                                                              VA_MINOR_VERSION)(VADriverContextP ctx)
{
    using namespace qzsim::va;
    // The unique_ptr frees the driver on each early return; ctx takes ownership only at the
    // release() near the end.
    auto d = std::make_unique<Driver>();
    d->ctx = ctx;
    std::string error;
    // Order matters: load fills knobs.fail, which the injector then parses. Either step leaves its
    // message in error.
    if (!d->knobs.load(error) || !d->injector.parse(d->knobs.fail, error)) {
        std::fprintf(stderr, "qzsim-va: %s\n", error.c_str());
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    }
    if (!d->trace.open(d->knobs.trace)) {
        std::fprintf(stderr, "qzsim-va: cannot open trace %s\n", d->knobs.trace.c_str());
        return VA_STATUS_ERROR_OPERATION_FAILED;
    }
    // The DRM descriptor is only recorded: on X11 it is -1 and nothing here needs it.
    if (ctx->drm_state)
        d->drmFd = static_cast<drm_state *>(ctx->drm_state)->fd;
    {
        TraceLine line(d->trace, "init");
        line.hex("display_type", uint32_t(ctx->display_type)).num("drm_fd", d->drmFd);
        // An injected failure returns before the vtable or pDriverData is touched, and the trace
        // line records it.
        if (VAStatus s = d->injector.check("init")) {
            line.str("injected", statusName(s)).str("status", statusName(s));
            return s;
        }
        line.str("status", "SUCCESS");
    }
    VADriverVTable &vt = *ctx->vtable;
    vt.vaTerminate = terminate;
    installConfigs(vt);
    installSurfaces(vt);
    installImages(vt);
    installBuffers(vt);
    installPictures(vt);
    if (ctx->vtable_vpp)
        installVpp(*ctx->vtable_vpp);
    ctx->version_major = VA_MAJOR_VERSION;
    ctx->version_minor = VA_MINOR_VERSION;
    // Applications size their query arrays from these limits through the vaMaxNum calls, so raise
    // them if a query can return more.
    ctx->max_profiles = offeredProfileCount();
    ctx->max_entrypoints = 2;
    ctx->max_attributes = 16;
    ctx->max_image_formats = int(std::size(kFormats));
    ctx->max_subpic_formats = int(std::size(kFormats));
    ctx->max_display_attributes = 1;
    ctx->str_vendor = kVendor;
    // Hands the driver to ctx, where terminate finds and deletes it. Nothing after this point can
    // fail.
    ctx->pDriverData = d.release();
    return VA_STATUS_SUCCESS;
}
