// Memory in use, as a percentage and as an amount. A total of 0 (or one that was never read)
// gives 0, never a division by zero handed to the host.
#include "kgc_callbacks.h"
#include "kgc_detect.h"
#include "kgc_readers.h"

namespace {

// The reader looks for a key anywhere in a line, so a key must not be part of another line's
// label. "Memory Size" does not occur in "Memory Remain Size", which keeps the total and the
// remainders apart.
constexpr const char *kMemorySize = "Memory Size";
constexpr const char *kRemain = "Memory Remain Size";
constexpr const char *kRemainDdr0 = "Memory ddr0 Remain Size";
constexpr const char *kRemainDdr1 = "Memory ddr1 Remain Size";

// A total of 1000 with 250 free gives 75. The free amount is 64 bits wide so that the sum of two
// 32-bit banks cannot overflow.
float percentInUse(int32_t total, int64_t free)
{
    if (total == 0)
        return 0.0f;
    return static_cast<float>(total - free) / static_cast<float>(total) * 100.0f;
}

// The shift divides by 1048576 and drops the rest: 1073741824 becomes 1024.
uint64_t hwmonMiB(const char *name)
{
    return kgcHwmonNumber(name) >> 20;
}

} // namespace

int32_t kgc_get_mem_usage(KgcHostContext *host, float *out)
{
    const KgcBoardInfo *b = kgcNumberCall(host, out);
    if (!b)
        return -1;
    // Probed once and reused, so that the total and the remainder come from the same source.
    const KgcDriverKind driver = kgc_probe_driver();
    int32_t total = 0;
    // Under a driver other than these two the total stays 0, which percentInUse turns into 0.
    if (driver == kKgcDriverKrt410)
        total = kgcKrt410Number("fb_memory_total");
    else if (driver == kKgcDriverQzgpu && kgcGpuinfoInt(b, kMemorySize, &total) != 0)
        return 0;

    if (b->chipType == kKgcChipKrt310) {
        int32_t remain0 = 0, remain1 = 0;
        if (kgcGpuinfoInt(b, kRemainDdr0, &remain0) != 0)
            return 0;
        // The second bank is optional: if its line is missing it counts as 0 free. With a total of
        // 4096 and 1024 free in each bank the result is 50.
        kgcGpuinfoInt(b, kRemainDdr1, &remain1);
        *out = percentInUse(total, int64_t{remain0} + remain1);
    } else if (b->chipType == kKgcChipKrt410d) {
        // This chip has its own attributes, so the total read above is not used. The division is
        // done in integers and gives whole percents: 300 of 1024 MiB is 30000 / 1024, so 29.
        const uint64_t totalMiB = hwmonMiB("fb_memory_total");
        const uint64_t usedMiB = hwmonMiB("fb_memory_used");
        *out = totalMiB == 0 ? 0.0f : static_cast<float>(usedMiB * 100 / totalMiB);
    } else {
        int32_t remain = 0;
        if (driver == kKgcDriverKrt410) {
            // This driver reports the used amount, while percentInUse wants the free one. A total
            // of 2048 with 512 used leaves 1536, which gives 25. The unsigned subtraction avoids
            // signed overflow on odd readings.
            const int32_t used = kgcKrt410Number("fb_memory_used");
            remain = static_cast<int32_t>(static_cast<uint32_t>(total) - static_cast<uint32_t>(used));
        } else if (driver == kKgcDriverQzgpu) {
            if (kgcGpuinfoInt(b, kRemain, &remain) != 0)
                return 0;
        } else {
            return 0;
        }
        *out = percentInUse(total, remain);
    }
    return 0;
}

int32_t kgc_get_mem_used(KgcHostContext *host, uint32_t *out)
{
    const KgcBoardInfo *b = kgcNumberCall(host, out);
    if (!b)
        return -1;
    int32_t total = 0;
    // A KRT310 board needs the total whatever the driver is, and the short circuit spares it the
    // probe. Without a total the call returns 0 before assigning a value.
    if ((b->chipType == kKgcChipKrt310 || kgc_probe_driver() == kKgcDriverQzgpu) &&
        kgcGpuinfoInt(b, kMemorySize, &total) != 0)
        return 0;

    if (b->chipType == kKgcChipKrt310) {
        int32_t remain0 = 0, remain1 = 0;
        // Both banks are required here, unlike in kgc_get_mem_usage, where a missing second bank
        // counts as 0.
        if (kgcGpuinfoInt(b, kRemainDdr0, &remain0) != 0 || kgcGpuinfoInt(b, kRemainDdr1, &remain1) != 0)
            return 0;
        *out = static_cast<uint32_t>(total) - static_cast<uint32_t>(remain0) - static_cast<uint32_t>(remain1);
    } else if (b->chipType == kKgcChipKrt410d) {
        *out = static_cast<uint32_t>(hwmonMiB("fb_memory_used"));
    } else {
        switch (kgc_probe_driver()) {
        case kKgcDriverKrt410:
            *out = static_cast<uint32_t>(kgcKrt410Number("fb_memory_used"));
            break;
        case kKgcDriverQzgpu: {
            int32_t remain = 0; // a failed read leaves the whole total in use
            kgcGpuinfoInt(b, kRemain, &remain);
            *out = static_cast<uint32_t>(total) - static_cast<uint32_t>(remain);
            break;
        }
        default:
            break;
        }
    }
    return 0;
}
