// The exported records are read by clients compiled apart from the library: their layouts are
// pinned here so a change shows at build time.
#include <cstddef>

#include "qzml.h"
#include "qzml_internal.h"
#include "vgpu_records.h"

// Compile-time checks only; nothing here runs or takes up storage. PIN compares a member's byte
// offset with a fixed number and names the member as type.member in the error, while the plain
// asserts fix whole sizes and so catch growth behind the last pinned member. Members without a pin
// are held only by their pinned neighbours.
#define PIN(type, member, offset) static_assert(offsetof(type, member) == (offset), #type "." #member)

static_assert(sizeof(qzmlFetchOnce_t) == 12);
// Two pointers in 16 bytes: the numbers below hold only where a pointer has 8 bytes.
static_assert(sizeof(qzmlListLink_t) == 16);

PIN(qzmlPciInfo_t, domain, 16);
PIN(qzmlPciInfo_t, function, 28);
PIN(qzmlPciInfo_t, pciSubSystemId, 36);
PIN(qzmlPciInfo_t, busId, 40);
static_assert(sizeof(qzmlPciInfo_t) == 72);

PIN(qzmlDeviceRecord_t, bus, 8);
PIN(qzmlDeviceRecord_t, device, 10);
PIN(qzmlDeviceRecord_t, name, 12);
PIN(qzmlDeviceRecord_t, busId, 76);
PIN(qzmlDeviceRecord_t, pciDeviceId, 108);
PIN(qzmlDeviceRecord_t, sysfsPath, 116);
PIN(qzmlDeviceRecord_t, driverPath, 372);
// driverPath ends at 372 + 256 = 628; the pointer needs a multiple of 8, so 4 padding bytes come
// first.
PIN(qzmlDeviceRecord_t, vgpuContext, 632);
PIN(qzmlDeviceRecord_t, nameCache, 640);
PIN(qzmlDeviceRecord_t, serial, 668);
PIN(qzmlDeviceRecord_t, uuid, 712);
PIN(qzmlDeviceRecord_t, vbiosVersion, 804);
PIN(qzmlDeviceRecord_t, bar1Total, 896);
static_assert(sizeof(qzmlDeviceRecord_t) == 920);

PIN(qzmlGlobals_t, driverVersionCache, 32);
PIN(qzmlGlobals_t, firstDriverPath, 44);
PIN(qzmlGlobals_t, initPid, 300);
PIN(qzmlGlobals_t, devices, 304);
// The 9 is QZML_MAX_DEVICES and 920 the record size pinned above; changing either moves every
// member from here on.
PIN(qzmlGlobals_t, deviceCount, 304 + 9 * 920);
PIN(qzmlGlobals_t, vgpuTypes, 304 + 9 * 920 + 8);
PIN(qzmlGlobals_t, initCount, 304 + 9 * 920 + 24);
PIN(qzmlGlobals_t, chipSelector, 304 + 9 * 920 + 28);

PIN(vgpuTypeInfo_t, staticInfo, 248);
PIN(vgpuTypeInfo_t, link, 264);
PIN(vgpuDeviceContext_t, instances, 152);
PIN(vgpuInstanceRecord_t, vfPci, 48);
PIN(vgpuInstanceRecord_t, fbUsage, 144);
PIN(vgpuInstanceRecord_t, link, 256);
PIN(vgpuInstanceRecord_t, mdevPath, 272);

PIN(qzmlVgpuMetadata_t, guestDriverVersion, 12);
PIN(qzmlVgpuMetadata_t, hostDriverVersion, 92);
PIN(qzmlVgpuMetadata_t, instanceWord, 200);
PIN(qzmlVgpuMetadata_t, dataLength, 204);
PIN(qzmlVgpuMetadata_t, data, 212);
static_assert(sizeof(qzmlVgpuMetadata_t) == 468);
PIN(qzmlVgpuPgpuMetadata_t, hostDriverVersion, 8);
PIN(qzmlVgpuPgpuMetadata_t, vgpuVersionMin, 112);
PIN(qzmlVgpuPgpuMetadata_t, dataLength, 120);
PIN(qzmlVgpuPgpuMetadata_t, data, 124);
static_assert(sizeof(qzmlVgpuPgpuMetadata_t) == 380);
PIN(qzmlEncoderSessionInfo_t, vgpuInstance, 8);
PIN(qzmlEncoderSessionInfo_t, averageFps, 24);
static_assert(sizeof(qzmlEncoderSessionInfo_t) == 32);
PIN(qzmlVgpuInstanceUtilizationSample_t, timeStamp, 8);
PIN(qzmlVgpuInstanceUtilizationSample_t, usageDec, 48);
static_assert(sizeof(qzmlVgpuInstanceUtilizationSample_t) == 56);
PIN(qzmlVgpuProcessUtilizationSample_t, processName, 8);
PIN(qzmlVgpuProcessUtilizationSample_t, timeStamp, 72);
// usageDec ends at 100, and the 8-byte timeStamp rounds the size up to 104.
PIN(qzmlVgpuProcessUtilizationSample_t, usageDec, 96);
static_assert(sizeof(qzmlVgpuProcessUtilizationSample_t) == 104);
PIN(vgpuSampleEntry_t, engines, 8);
static_assert(sizeof(vgpuEngineSample_t) == 80);
// 408 - 8 leaves 400 bytes, room for five samples of 80.
static_assert(sizeof(vgpuSampleEntry_t) == 408);
