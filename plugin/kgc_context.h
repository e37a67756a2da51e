// The host's context block and the plug-in's board record, with their pinned layouts.
#pragma once

#include "qzgpu_kgc.h"

#include <cstddef>
#include <cstdint>

struct pci_device;

// Chip families of the product table.
enum KgcChipType : uint32_t {
    kKgcChipUnknown = 0,
    kKgcChipKrt410A = 1, // QZ5500, QN510
    kKgcChipKrt410B = 2, // QZ5600, QZ5610, QZ5630, QZ5650, QN520, QN530
    kKgcChipKrt310 = 3,  // QZ3300
    kKgcChipKrt410d = 4, // QZ2200
};

// Kernel drivers the probe knows.
enum KgcDriverKind : uint32_t {
    kKgcDriverNone = 0,
    kKgcDriverKrt410d = 1,
    kKgcDriverKrt410 = 2,
    kKgcDriverQzgpu = 3,
};

struct KgcBoardInfo {
    uint32_t cardIndex; // n of /proc/gpuinfo_n
    uint32_t vendorId, deviceId, subVendorId, subDeviceId, revision;
    uint32_t chipType;
    uint32_t tableCoreClockMhz;
    float curLinkSpeed; // GT/s
    uint32_t curLinkWidth;
    float maxLinkSpeed;
    uint32_t maxLinkWidth;
    char series[12];
    char model[24];
    uint32_t driverKind;
};
static_assert(offsetof(KgcBoardInfo, curLinkSpeed) == 32 && offsetof(KgcBoardInfo, series) == 48 &&
              offsetof(KgcBoardInfo, model) == 60 && offsetof(KgcBoardInfo, driverKind) == 84 &&
              sizeof(KgcBoardInfo) == 88);

using KgcTextFn = int32_t (*)(KgcHostContext *, uint32_t size, char *text);
using KgcU32Fn = int32_t (*)(KgcHostContext *, uint32_t *out);
using KgcF32Fn = int32_t (*)(KgcHostContext *, float *out);
using KgcMemTypeFn = int32_t (*)(KgcHostContext *, uint32_t size, char *text, uint32_t *width);
using KgcPciIdsFn = int32_t (*)(KgcHostContext *, uint32_t *ids); // ids[5]
using KgcStub3Fn = int32_t (*)(KgcHostContext *, void *, void *);
using KgcStub2Fn = int32_t (*)(KgcHostContext *, void *);
using KgcReleaseFn = int32_t (*)(KgcHostContext *);

// Owned by the host; the plug-in touches only the named slots. The host-private words are
// declared so the layout is complete, never read or written here.
struct KgcHostContext {
    unsigned char hostPrivate[48];
    struct pci_device *device; // set by the host
    KgcBoardInfo *board;
    KgcReleaseFn release;
    KgcTextFn getVendor;
    KgcTextFn getModel;
    KgcTextFn getChipName;
    KgcU32Fn getCoreClock;
    KgcU32Fn getMemClock;
    KgcU32Fn getMaxCoreClock;
    KgcU32Fn getMaxMemClock;
    KgcF32Fn getPcieCurSpeed;
    KgcU32Fn getPcieCurWidth;
    KgcF32Fn getPcieMaxSpeed;
    KgcU32Fn getPcieMaxWidth;
    KgcTextFn getBusId;
    KgcPciIdsFn getPciIds;
    KgcF32Fn getTemperature;
    KgcU32Fn getFanSpeed;
    KgcStub3Fn stub3;
    KgcMemTypeFn getMemType;
    KgcU32Fn getMemSize;
    KgcF32Fn get3dUsage;
    KgcF32Fn getDecoderUsage;
    KgcF32Fn getMemUsage;
    KgcU32Fn getMemUsed;
    KgcTextFn getAutoText;
    KgcTextFn getFirmwareVersion;
    KgcTextFn getOdmMaker;
    void *hostSlot272;
    KgcF32Fn getBoardRating;
    void *hostSlot288;
    void *hostSlot296;
    KgcTextFn getAutoTextAnyContext;
    KgcTextFn getAutoTextAnyContext2;
    KgcStub2Fn stub2;
};
static_assert(offsetof(KgcHostContext, device) == 48 && offsetof(KgcHostContext, board) == 56 &&
              offsetof(KgcHostContext, release) == 64 && offsetof(KgcHostContext, getVendor) == 72 &&
              offsetof(KgcHostContext, getCoreClock) == 96 && offsetof(KgcHostContext, getPcieCurSpeed) == 128 &&
              offsetof(KgcHostContext, getBusId) == 160 && offsetof(KgcHostContext, getTemperature) == 176 &&
              offsetof(KgcHostContext, stub3) == 192 && offsetof(KgcHostContext, getMemType) == 200 &&
              offsetof(KgcHostContext, get3dUsage) == 216 && offsetof(KgcHostContext, getMemUsed) == 240 &&
              offsetof(KgcHostContext, getAutoText) == 248 && offsetof(KgcHostContext, getOdmMaker) == 264 &&
              offsetof(KgcHostContext, hostSlot272) == 272 && offsetof(KgcHostContext, getBoardRating) == 280 &&
              offsetof(KgcHostContext, hostSlot296) == 296 && offsetof(KgcHostContext, getAutoTextAnyContext) == 304 &&
              offsetof(KgcHostContext, getAutoTextAnyContext2) == 312 && offsetof(KgcHostContext, stub2) == 320 &&
              sizeof(KgcHostContext) == 328);

static_assert(offsetof(KgcDescriptor, word8) == 8 && offsetof(KgcDescriptor, word12) == 12 &&
              offsetof(KgcDescriptor, word16) == 16 && offsetof(KgcDescriptor, init) == 24 &&
              sizeof(KgcDescriptor) == 32);

// The record of a context, or NULL for a NULL context or one already released.
inline KgcBoardInfo *kgcBoard(const KgcHostContext *host)
{
    return host ? host->board : nullptr;
}
