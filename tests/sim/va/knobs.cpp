/*
 * Fills the Knobs record from environment variables, driven by tables that pair a variable name
 * with a pointer to the member it sets. Knobs::load lays down the defaults, then runs one loop per
 * kind of value (plain number, number that may stay unset, text), and checks the segment range
 * last. The first bad value ends the load with a message naming its variable, and the fields set
 * before it keep their new values.
 */
#include "knobs.h"

#include <va/va.h>

#include <cstdlib>
#include <string_view>

namespace qzsim::va {
namespace {

// Base 0 lets strtoul read decimal, hexadecimal and octal: 16, 0x10 and 020 all give 16. Writes
// out only on success, so the caller's default survives a refusal.
bool parseNumber(const char *text, uint32_t &out)
{
    char *end = nullptr;
    unsigned long v = std::strtoul(text, &end, 0);
    // end stays at text when there is no digit to read ("fast", or an empty value) and stops early
    // on trailing characters ("16k").
    if (end == text || *end != '\0' || v > 0xffffffffUL)
        return false;
    out = uint32_t(v);
    return true;
}

struct NumberKnob {
    const char *name;
    uint32_t Knobs::*field;
};
// An optional field tells an unset variable from one set to 0; a plain number cannot.
struct OptionalKnob {
    const char *name;
    std::optional<uint32_t> Knobs::*field;
};
struct TextKnob {
    const char *name;
    std::string Knobs::*field;
};

// A new plain number needs a field in Knobs and a row here; the loop in load picks it up.
constexpr NumberKnob kNumbers[] = {
    {"QZSIM_VA_RC", &Knobs::rateControl},       {"QZSIM_VA_PACKED", &Knobs::packedHeaders},
    {"QZSIM_VA_MAX_SLICES", &Knobs::maxSlices}, {"QZSIM_VA_SLICE_STRUCT", &Knobs::sliceStructure},
    {"QZSIM_VA_SEGMENTS", &Knobs::segments},    {"QZSIM_VA_PITCH_PAD", &Knobs::pitchPad},
};
constexpr OptionalKnob kOptionals[] = {
    {"QZSIM_VA_RT_FORMAT", &Knobs::rtFormat},
    {"QZSIM_VA_MAX_REF", &Knobs::maxRefFrames},
    {"QZSIM_VA_SYNC_DELAY_US", &Knobs::syncDelayUs},
};
constexpr TextKnob kTexts[] = {
    {"QZSIM_VA_PROFILES", &Knobs::profiles},
    {"QZSIM_VA_TRACE", &Knobs::trace},
    {"QZSIM_VA_REPORT", &Knobs::report},
    {"QZSIM_VA_FAIL", &Knobs::fail},
};

} // namespace

bool Knobs::load(std::string &error)
{
    // Has to precede the loops, which would otherwise be overwritten. segments and pitchPad are
    // not set here and start from the initialisers in the struct.
    rateControl = VA_RC_CQP | VA_RC_CBR | VA_RC_VBR | VA_RC_QVBR;
    packedHeaders = VA_ENC_PACKED_HEADER_SEQUENCE | VA_ENC_PACKED_HEADER_PICTURE | VA_ENC_PACKED_HEADER_SLICE |
                    VA_ENC_PACKED_HEADER_MISC | VA_ENC_PACKED_HEADER_RAW_DATA;
    maxSlices = 16;
    sliceStructure = VA_ENC_SLICE_STRUCTURE_ARBITRARY_MACROBLOCKS | VA_ENC_SLICE_STRUCTURE_EQUAL_ROWS |
                     VA_ENC_SLICE_STRUCTURE_ARBITRARY_ROWS;
    for (auto &k : kNumbers)
        if (const char *v = std::getenv(k.name); v && !parseNumber(v, this->*k.field)) {
            error = std::string(k.name) + ": not a number: " + v;
            return false;
        }
    for (auto &k : kOptionals)
        if (const char *v = std::getenv(k.name)) {
            // Parsed into a local because parseNumber writes a plain uint32_t, and so the optional
            // stays empty when the text is refused.
            uint32_t n = 0;
            if (!parseNumber(v, n)) {
                error = std::string(k.name) + ": not a number: " + v;
                return false;
            }
            this->*k.field = n;
        }
    // Text is taken as it stands; the rules in QZSIM_VA_FAIL are not parsed here.
    for (auto &k : kTexts)
        if (const char *v = std::getenv(k.name))
            this->*k.field = v;
    // Comes after the loops so that it sees the final value. writeCoded takes this count as the
    // upper limit for the pieces of a coded buffer.
    if (segments == 0 || segments > 64) {
        error = "QZSIM_VA_SEGMENTS: 1 to 64";
        return false;
    }
    return true;
}

} // namespace qzsim::va
