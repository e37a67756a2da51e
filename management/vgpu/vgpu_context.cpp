// Per-board vGPU context: created once for a board in vGPU host mode, freed by the last shutdown.
#include <cstdlib>

#include "logging_private.h"
#include "qzml_internal.h"
#include "vgpu_records.h"

namespace {

// Guards the creation, so racing handle queries create one context per board.
uint32_t contextLock;

} // namespace

extern "C" {

// A board in another mode gets success and no context, so success does not mean that
// device->vgpuContext is set. Later queries must test the pointer, as
// deviceGetVgpuGuestInstancesInfo does when it answers not supported.
qzmlReturn_t AllocateVgpuDevice(qzmlDevice_t device)
{
    unsigned int mode = 0;
    deviceGetGpuVirtualizationMode(device, &mode);
    if (mode != QZML_GPU_VIRTUALIZATION_MODE_HOST_VGPU)
        return QZML_SUCCESS;
    qzml::SpinGuard guard(&contextLock);
    // Tested under the lock, so a second caller keeps the existing context and its instance list.
    if (device->vgpuContext)
        return QZML_SUCCESS;
    auto *ctx = static_cast<vgpuDeviceContext_t *>(calloc(1, sizeof(vgpuDeviceContext_t)));
    if (!ctx) {
        QZML_LOG(QZML_LVL_ERROR, "Failed to allocate memory for vgpu.\n");
        return QZML_ERROR_UNKNOWN;
    }
    // calloc leaves instancesLoaded and instanceCount at zero, which makes the first query
    // enumerate. The circular list head still has to be initialised before the context is
    // published on the next line.
    qzml::listInit(&ctx->instances);
    device->vgpuContext = ctx;
    return QZML_SUCCESS;
}

// Nothing calls this yet.
qzmlReturn_t allocateVgpuDevice(qzmlDevice_t device) { return AllocateVgpuDevice(device); }

// Nothing calls this yet.
qzmlReturn_t allocateAllGpus(void)
{
    for (uint32_t i = 0; i < globals.deviceCount; ++i) {
        const qzmlReturn_t rc = AllocateVgpuDevice(&globals.devices[i]);
        if (rc != QZML_SUCCESS && rc != QZML_ERROR_NO_PERMISSION)
            return rc;
    }
    return QZML_SUCCESS;
}

qzmlReturn_t deviceFreeVgpuInstances(qzmlDevice_t device)
{
    vgpuDeviceContext_t *ctx = device ? device->vgpuContext : nullptr;
    if (!ctx)
        return QZML_SUCCESS;
    while (!qzml::listEmpty(&ctx->instances)) {
        qzmlListLink_t *link = ctx->instances.next;
        // Unlink before freeing: the loop takes the head's next link each time, which would
        // otherwise point at freed memory. The record's typeInfo is not freed here.
        qzml::listUnlink(link);
        free(qzml::listEntry<vgpuInstanceRecord_t, &vgpuInstanceRecord_t::link>(link));
    }
    return QZML_SUCCESS;
}

unsigned int FreeVgpuDevices(void)
{
    for (uint32_t i = 0; i < globals.deviceCount && i < QZML_MAX_DEVICES; ++i) {
        qzmlDeviceRecord_t &dev = globals.devices[i];
        if (!dev.vgpuContext)
            continue;
        if (!qzml::listEmpty(&dev.vgpuContext->instances))
            deviceFreeVgpuInstances(&dev);
        free(dev.vgpuContext);
        // Cleared so that AllocateVgpuDevice can create a fresh context and a second pass skips
        // this board.
        dev.vgpuContext = nullptr;
    }
    return globals.deviceCount;
}

} // extern "C"
