// Current and maximum clocks, by chip type and driver.
#include "kgc_callbacks.h"
#include "kgc_closed_libs.h"
#include "kgc_readers.h"

namespace {

constexpr uint32_t kKrt410dMaxCoreClockMhz = 1200;
constexpr uint32_t kKrt410dMaxMemClockMhz = 3733;

// The krt410 memory clock from the transfer rate; -1 without one.
int32_t krt410MemClock(const KgcBoardInfo *b, uint32_t *out)
{
    // The rate is multiplied before it is divided, so less is lost to rounding down: a rate of 100
    // gives 100000 / 64 = 1562.
    int32_t rate = 0;
    if (kgcGpuinfoInt(b, "Memory Transfer Rate", &rate) != 0)
        return -1;
    *out = static_cast<uint32_t>(rate) * 1000u / 64u;
    return 0;
}

// The krt310 memory clock, with the reader's status.
int32_t krt310MemClock(const KgcBoardInfo *b, uint32_t *out)
{
    int32_t mhz = 0;
    // *out is written whatever the status, unlike in krt410MemClock, and the status goes on to the
    // caller.
    const int32_t rc = kgcGpuinfoInt(b, "Memory Frequence", &mhz);
    *out = static_cast<uint32_t>(mhz);
    return rc;
}

} // namespace

// The chip type picks the source of the clock, and on the krt410 chips the driver kind does too.
// The readers' statuses are dropped: once kgcNumberCall accepts the call the result is 0, and a
// chip or driver without a branch reports a clock of 0.
int32_t kgc_get_core_clock(KgcHostContext *host, uint32_t *out)
{
    const KgcBoardInfo *b = kgcNumberCall(host, out);
    if (!b)
        return -1;
    int32_t mhz = 0;
    if (kgcIsKrt410(b->chipType)) {
        if (b->driverKind == kKgcDriverKrt410)
            kgc_read_sysfs_int("devfreq_krt410_3d0", kSysfsDevfreq, &mhz);
        else if (b->driverKind == kKgcDriverQzgpu)
            kgcGpuinfoInt(b, "Core Frequence", &mhz);
        *out = static_cast<uint32_t>(mhz);
    } else if (b->chipType == kKgcChipKrt310) {
        kgcGpuinfoInt(b, "Main Frequence", &mhz);
        *out = static_cast<uint32_t>(mhz);
    } else if (b->chipType == kKgcChipKrt410d) {
        uint64_t khz = 0;
        // The kHz value becomes MHz, rounded to nearest by the added 0.5: 799600 gives 800.1,
        // stored as 800.
        kgc_read_hwmon_attr("kfreq_3d", &khz, nullptr);
        *out = static_cast<uint32_t>(static_cast<double>(khz) * 1000.0 / 1000000.0 + 0.5);
    }
    return 0;
}

int32_t kgc_get_mem_clock(KgcHostContext *host, uint32_t *out)
{
    const KgcBoardInfo *b = kgcNumberCall(host, out);
    if (!b)
        return -1;
    switch (b->chipType) {
    case kKgcChipKrt410B:
        return krt410MemClock(b, out);
    case kKgcChipKrt310:
        return krt310MemClock(b, out);
    case kKgcChipKrt410d: {
        uint64_t khz = 0;
        // Integer division drops the remainder here: 933250 gives 3733000 / 1000 = 3733, the
        // figure kgc_get_max_mem_clock reports for this chip.
        kgc_read_hwmon_attr("kfreq_ddr0", &khz, nullptr);
        *out = static_cast<uint32_t>(khz * 4 / 1000);
        return 0;
    }
    // kKgcChipKrt410A has no case and ends here with the 0 set by kgcNumberCall.
    default:
        return 0;
    }
}

int32_t kgc_get_max_core_clock(KgcHostContext *host, uint32_t *out)
{
    const KgcBoardInfo *b = kgcNumberCall(host, out);
    if (!b)
        return -1;
    // The closed library's figure is preferred, with the product table's clock as the fallback.
    // The krt310 branch has no table value to fall back on and reports 0.
    if (kgcIsKrt410(b->chipType)) {
        if (!kgcHalMaxCoreClock(out))
            *out = b->tableCoreClockMhz;
    } else if (b->chipType == kKgcChipKrt310) {
        if (!kgcKrt310MaxCoreClock(out))
            *out = 0;
    } else if (b->chipType == kKgcChipKrt410d) {
        *out = kKrt410dMaxCoreClockMhz;
    }
    return 0;
}

int32_t kgc_get_max_mem_clock(KgcHostContext *host, uint32_t *out)
{
    const KgcBoardInfo *b = kgcNumberCall(host, out);
    if (!b)
        return -1;
    if (b->chipType == kKgcChipKrt410d) {
        *out = kKrt410dMaxMemClockMhz;
        return 0;
    }
    // The other chips report their current memory clock as the maximum.
    return kgc_get_mem_clock(host, out);
}
