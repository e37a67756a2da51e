// Temperature, fan, engine usage and the memory's type and size, by chip type and driver.
#include "kgc_callbacks.h"
#include "kgc_detect.h"
#include "kgc_readers.h"
#include "kgc_text.h"

#include <algorithm>
#include <cstring>

namespace {

// Fixed answers for a KRT410D board, whose memory type and width are not read from a file.
constexpr const char *kKrt410dMemType = "LPDDR4";
constexpr uint32_t kKrt410dMemWidth = 256;

// At most size - 1 characters, zero-filled, and a zero at size - 1 (also for size 1).
void copyFixedText(uint32_t size, char *text, const char *value)
{
    // With size 8 the room is 7: "LPDDR4" takes six bytes, one zero fills up and the last byte is
    // zero. With size 6 it is cut to "LPDDR". Size must be at least 1, or the subtraction wraps
    // around.
    const size_t room = size - 1;
    const size_t n = std::min(std::strlen(value), room);
    std::memcpy(text, value, n);
    std::memset(text + n, 0, room - n);
    text[room] = '\0';
}

// A krt410 board's figure from the driver found now: the krt410 attribute (divided), the
// information file's key under qzgpu, nothing under any other driver.
void krt410Figure(const KgcBoardInfo *b, const char *attr, float divisor, const char *key, float *out)
{
    // The divisor applies only to the krt410 attribute; the value of the information file is
    // passed on as it is. A failed read gives 0 in the first case and leaves out alone in the
    // second.
    switch (kgc_probe_driver()) {
    case kKgcDriverKrt410:
        *out = static_cast<float>(kgcKrt410Number(attr)) / divisor;
        break;
    case kKgcDriverQzgpu:
        kgcGpuinfoFloat(b, key, out);
        break;
    default:
        break;
    }
}

} // namespace

int32_t kgc_get_temperature(KgcHostContext *host, float *out)
{
    const KgcBoardInfo *b = kgcNumberCall(host, out);
    if (!b)
        return -1;
    // The attributes of both krt410 and krt410d are divided by 100, so a reading of 4550 becomes
    // 45.5.
    if (kgcIsKrt410(b->chipType))
        krt410Figure(b, "temperature", 100.0f, "Realtime Temperature", out);
    else if (b->chipType == kKgcChipKrt410d)
        *out = static_cast<float>(kgcHwmonNumber("temperature")) / 100.0f;
    return 0;
}

int32_t kgc_get_fan_speed(KgcHostContext *host, uint32_t *out)
{
    const KgcBoardInfo *b = kgcNumberCall(host, out);
    if (!b)
        return -1;
    // Only a KRT410D board has a source for the fan; for other chip types the call returns 0
    // without assigning a speed here.
    if (b->chipType == kKgcChipKrt410d)
        *out = static_cast<uint32_t>(kgcHwmonNumber("fan_speed"));
    return 0;
}

int32_t kgc_get_3d_usage(KgcHostContext *host, float *out)
{
    const KgcBoardInfo *b = kgcNumberCall(host, out);
    if (!b)
        return -1;
    // The chip types report failure differently. A KRT310 board passes the reader's result on, so
    // a missing file or key reaches the host as -1, while the other branches end in 0 even when
    // nothing could be read.
    if (kgcIsKrt410(b->chipType))
        krt410Figure(b, "usage_3d", 1.0f, "GPU Utilize Rate(3d)", out);
    else if (b->chipType == kKgcChipKrt310)
        return kgcGpuinfoFloat(b, "GPU Use Rate(3d)", out);
    else if (b->chipType == kKgcChipKrt410d)
        *out = static_cast<float>(kgcHwmonNumber("usage_3d0"));
    return 0;
}

int32_t kgc_get_decoder_usage(KgcHostContext *host, float *out)
{
    const KgcBoardInfo *b = kgcNumberCall(host, out);
    if (!b)
        return -1;
    // Read only on a KRT410D board; the other chip types return 0 without a reading.
    if (b->chipType == kKgcChipKrt410d)
        *out = static_cast<float>(kgcHwmonNumber("usage_dec0"));
    return 0;
}

int32_t kgc_get_mem_type(KgcHostContext *host, uint32_t size, char *text, uint32_t *width)
{
    const KgcBoardInfo *b = kgcTextCall(host, size, text);
    if (!b || !width)
        return -1;
    if (kgcIsKrt410(b->chipType)) {
        switch (kgc_probe_driver()) {
        case kKgcDriverKrt410: {
            // Starts empty because the reader leaves it alone on failure, so a missing attribute
            // gives an empty text instead of stray bytes.
            char type[kKgcLineSize] = "";
            kgcReadSysfsText("vram_type", kSysfsKrt410Hwmon, type);
            kgcFormatText(size, text, type);
            *width = static_cast<uint32_t>(kgcKrt410Number("vram_bit_wide"));
            break;
        }
        case kKgcDriverQzgpu: {
            // Cleared first, since the lookup writes only when it finds a word and the host's old
            // text would otherwise remain.
            kgcFormatText(size, text, "");
            kgcGpuinfoText(b, "Memory Type", size, text);
            // A missing width line leaves this at 0, which the host then receives.
            int32_t bits = 0;
            kgcGpuinfoInt(b, "Memory Bit Wide", &bits);
            *width = static_cast<uint32_t>(bits);
            break;
        }
        default:
            break;
        }
    } else if (b->chipType == kKgcChipKrt410d) {
        // Unlike kgcFormatText this keeps size - 1 characters and zeroes the rest, so a size of 7
        // is enough for the full name here, where the other writer needs 8.
        copyFixedText(size, text, kKrt410dMemType);
        *width = kKrt410dMemWidth;
    }
    return 0;
}

int32_t kgc_get_mem_size(KgcHostContext *host, uint32_t *out)
{
    const KgcBoardInfo *b = kgcNumberCall(host, out);
    if (!b)
        return -1;
    if (kgcIsKrt410(b->chipType)) {
        // Stays 0 when the read fails or the driver is neither of the two below, and that 0 is
        // then stored.
        int32_t total = 0;
        switch (kgc_probe_driver()) {
        case kKgcDriverKrt410:
            // Both KRT410 sources are passed on unscaled, while the KRT410D figure below is
            // shifted by 20 bits: 4294967296 becomes 4096. The shift is done in 64 bits, before
            // the value is narrowed.
            total = kgcKrt410Number("vram_total");
            break;
        case kKgcDriverQzgpu:
            kgcGpuinfoInt(b, "Memory Size", &total);
            break;
        default:
            break;
        }
        *out = static_cast<uint32_t>(total);
    } else if (b->chipType == kKgcChipKrt410d) {
        *out = static_cast<uint32_t>(kgcHwmonNumber("fb_memory_total") >> 20);
    }
    return 0;
}
