// Profiles, entry points, config attributes and configs.
#include "caps.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "call.h"

namespace qzsim::va {
namespace {

constexpr uint32_t kOneRef = 1;
// The shift binds tighter than the OR, giving 0x10001: one L0 and one L1 reference.
constexpr uint32_t kOneRefEachWay = 1 | 1u << 16;

// Constrained Baseline has no B slices, so L1 stays 0 there.
constexpr ProfileEntry kProfiles[] = {
    {"h264cb", VAProfileH264ConstrainedBaseline, VAEntrypointEncSlice, Codec::H264, VA_RT_FORMAT_YUV420, kOneRef},
    {"h264main", VAProfileH264Main, VAEntrypointEncSlice, Codec::H264, VA_RT_FORMAT_YUV420, kOneRefEachWay},
    {"h264high", VAProfileH264High, VAEntrypointEncSlice, Codec::H264, VA_RT_FORMAT_YUV420, kOneRefEachWay},
    {"hevcmain", VAProfileHEVCMain, VAEntrypointEncSlice, Codec::Hevc, VA_RT_FORMAT_YUV420, kOneRefEachWay},
    {"hevcmain10", VAProfileHEVCMain10, VAEntrypointEncSlice, Codec::Hevc, VA_RT_FORMAT_YUV420 | VA_RT_FORMAT_YUV420_10,
     kOneRefEachWay},
    {"vpp", VAProfileNone, VAEntrypointVideoProc, Codec::Vpp, VA_RT_FORMAT_YUV420 | VA_RT_FORMAT_RGB32, 0},
};

// An empty list offers everything. Names must match exactly and blanks are not trimmed, so "vpp,
// h264cb" enables vpp but not h264cb.
bool listed(const Driver &d, const char *name)
{
    std::string_view list = d.knobs.profiles;
    if (list.empty())
        return true;
    while (!list.empty()) {
        size_t comma = list.find(',');
        if (list.substr(0, comma) == name)
            return true;
        // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would drop nothing and the
        // last name would be compared forever.
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool isEncode(const ProfileEntry &pe)
{
    return pe.codec != Codec::Vpp;
}

// Checks one attribute a client asks for against what is offered.
VAStatus checkAttrib(const Driver &d, const ProfileEntry &pe, const VAConfigAttrib &a)
{
    uint32_t offer = attribValue(d, pe, a.type);
    switch (a.type) {
    case VAConfigAttribRTFormat:
        // One shared format bit is enough, even if other requested bits are not offered. The
        // not-supported marker is itself a set bit, so it is tested separately from the mask.
        return (a.value & offer) && offer != VA_ATTRIB_NOT_SUPPORTED ? VA_STATUS_SUCCESS
                                                                     : VA_STATUS_ERROR_UNSUPPORTED_RT_FORMAT;
    // CQP | CBR is 0x12, and 0x12 & 0x11 leaves 0x10, so two modes are refused. Zero passes that
    // test but fails the overlap with the offer.
    case VAConfigAttribRateControl:
        // Exactly one mode, and an offered one.
        if (offer == VA_ATTRIB_NOT_SUPPORTED || (a.value & (a.value - 1)) || !(a.value & offer))
            return VA_STATUS_ERROR_ATTR_NOT_SUPPORTED;
        return VA_STATUS_SUCCESS;
    case VAConfigAttribEncPackedHeaders:
        // Asking for no packed headers is accepted whatever the offer.
        if (a.value == 0)
            return VA_STATUS_SUCCESS;
        // Every requested bit must be offered: with an offer of 3, a request of 5 leaves bit 4 and
        // is refused.
        return offer != VA_ATTRIB_NOT_SUPPORTED && !(a.value & ~offer) ? VA_STATUS_SUCCESS
                                                                       : VA_STATUS_ERROR_ATTR_NOT_SUPPORTED;
    case VAConfigAttribEncInterlaced:
        return a.value == VA_ENC_INTERLACED_NONE ? VA_STATUS_SUCCESS : VA_STATUS_ERROR_ATTR_NOT_SUPPORTED;
    // Only the presence of the attribute is checked; the requested value is not compared with the
    // offered one.
    default:
        return offer == VA_ATTRIB_NOT_SUPPORTED ? VA_STATUS_ERROR_ATTR_NOT_SUPPORTED : VA_STATUS_SUCCESS;
    }
}

// The offered pair, or why it is not offered.
VAStatus lookUp(const Driver &d, VAProfile profile, VAEntrypoint ep, const ProfileEntry *&out)
{
    // The pair is tried first, then the profile alone, to tell a wrong entry point from a wrong
    // profile. On failure out is null.
    out = offered(d, profile, ep);
    if (out)
        return VA_STATUS_SUCCESS;
    return offeredProfile(d, profile) ? VA_STATUS_ERROR_UNSUPPORTED_ENTRYPOINT : VA_STATUS_ERROR_UNSUPPORTED_PROFILE;
}

void traceAttribs(TraceLine &line, const VAConfigAttrib *list, int n)
{
    // Skips formatting the attribute names when tracing is off.
    if (!line.on())
        return;
    line.open("attribs");
    for (int i = 0; i < n; ++i)
        line.hex(vaConfigAttribTypeStr(list[i].type), list[i].value);
    line.close();
}

VAStatus queryConfigProfiles(VADriverContextP ctx, VAProfile *list, int *num)
{
    Call c(ctx, "vaQueryConfigProfiles");
    if (c.injected)
        return c.done(c.injected);
    // The part of list already filled serves as the duplicate check, so a profile with several
    // rows is reported once. The client's array needs room for at most offeredProfileCount()
    // entries.
    int n = 0;
    for (auto &pe : kProfiles)
        if (listed(c.d, pe.name) && std::none_of(list, list + n, [&](VAProfile p) { return p == pe.profile; }))
            list[n++] = pe.profile;
    *num = n;
    c.line.num("count", n);
    return c.done(VA_STATUS_SUCCESS);
}

VAStatus queryConfigEntrypoints(VADriverContextP ctx, VAProfile profile, VAEntrypoint *list, int *num)
{
    Call c(ctx, "vaQueryConfigEntrypoints");
    c.line.str("profile", profileName(profile));
    if (c.injected)
        return c.done(c.injected);
    int n = 0;
    for (auto &pe : kProfiles)
        if (pe.profile == profile && listed(c.d, pe.name))
            list[n++] = pe.entrypoint;
    *num = n;
    // A profile hidden by the knob looks the same as an unknown one.
    return c.done(n ? VA_STATUS_SUCCESS : VA_STATUS_ERROR_UNSUPPORTED_PROFILE);
}

VAStatus getConfigAttributes(VADriverContextP ctx, VAProfile profile, VAEntrypoint ep, VAConfigAttrib *list, int num)
{
    Call c(ctx, "vaGetConfigAttributes");
    c.line.str("profile", profileName(profile)).str("entrypoint", vaEntrypointStr(ep));
    if (c.injected)
        return c.done(c.injected);
    const ProfileEntry *pe = nullptr;
    // VA_STATUS_SUCCESS is 0, so the condition holds just for errors.
    if (VAStatus s = lookUp(c.d, profile, ep, pe))
        return c.done(s);
    // An unsupported attribute does not fail the call; its own value says so.
    for (int i = 0; i < num; ++i)
        list[i].value = attribValue(c.d, *pe, list[i].type);
    traceAttribs(c.line, list, num);
    return c.done(VA_STATUS_SUCCESS);
}

VAStatus createConfig(VADriverContextP ctx, VAProfile profile, VAEntrypoint ep, VAConfigAttrib *list, int num,
                      VAConfigID *id)
{
    Call c(ctx, "vaCreateConfig");
    c.line.str("profile", profileName(profile)).str("entrypoint", vaEntrypointStr(ep));
    // Traced before injection and validation, so refused requests are recorded with what was
    // asked.
    traceAttribs(c.line, list, num);
    if (c.injected)
        return c.done(c.injected);
    const ProfileEntry *pe = nullptr;
    if (VAStatus s = lookUp(c.d, profile, ep, pe))
        return c.done(s);
    // Owned locally until it is added to the table, so each early return below discards it and
    // leaves no id behind.
    auto cfg = std::make_unique<Config>();
    cfg->profile = profile;
    cfg->entrypoint = ep;
    for (int i = 0; i < num; ++i) {
        if (VAStatus s = checkAttrib(c.d, *pe, list[i]); s != VA_STATUS_SUCCESS) {
            c.line.str("refused", vaConfigAttribTypeStr(list[i].type));
            return c.done(s);
        }
        // Stored as requested, in order. If a type appears twice both are kept, and
        // Config::attrib() returns the first.
        cfg->attribs.push_back(list[i]);
    }
    // Defaults for what the client left out.
    auto ensure = [&](VAConfigAttribType t, uint32_t v) {
        // Adds a default only when the type is absent, so a client's choice is kept.
        if (std::none_of(cfg->attribs.begin(), cfg->attribs.end(), [&](auto &a) { return a.type == t; }))
            cfg->attribs.push_back({t, v});
    };
    // Checked even if the client named a format, because an empty offer makes the configuration
    // unusable.
    uint32_t rt = attribValue(c.d, *pe, VAConfigAttribRTFormat);
    if (rt == VA_ATTRIB_NOT_SUPPORTED || rt == 0)
        return c.done(VA_STATUS_ERROR_UNSUPPORTED_RT_FORMAT);
    // rt & -rt keeps the lowest set bit: YUV420 | YUV420_10 is 0x101, which yields 1, so Main10
    // defaults to 8-bit.
    ensure(VAConfigAttribRTFormat, rt & -rt);
    if (isEncode(*pe)) {
        uint32_t rc = attribValue(c.d, *pe, VAConfigAttribRateControl);
        if (rc == VA_ATTRIB_NOT_SUPPORTED || rc == 0)
            return c.done(VA_STATUS_ERROR_ATTR_NOT_SUPPORTED);
        // Constant QP is preferred when offered, otherwise the lowest mode bit: CBR | VBR is 6 and
        // yields 2, CBR.
        ensure(VAConfigAttribRateControl, (rc & VA_RC_CQP) ? VA_RC_CQP : (rc & -rc));
        ensure(VAConfigAttribEncPackedHeaders, 0);
    }
    *id = c.d.configs.add(std::move(cfg));
    c.line.hex("id", *id);
    return c.done(VA_STATUS_SUCCESS);
}

VAStatus destroyConfig(VADriverContextP ctx, VAConfigID id)
{
    Call c(ctx, "vaDestroyConfig");
    c.line.hex("id", id);
    if (c.injected)
        return c.done(c.injected);
    // Contexts store the configuration's id rather than a pointer, and ids are not reused, so a
    // leftover id finds nothing instead of a different object.
    return c.done(c.d.configs.erase(id) ? VA_STATUS_SUCCESS : VA_STATUS_ERROR_INVALID_CONFIG);
}

VAStatus queryConfigAttributes(VADriverContextP ctx, VAConfigID id, VAProfile *profile, VAEntrypoint *ep,
                               VAConfigAttrib *list, int *num)
{
    Call c(ctx, "vaQueryConfigAttributes");
    c.line.hex("id", id);
    if (c.injected)
        return c.done(c.injected);
    Config *cfg = c.d.configs.find(id);
    if (!cfg)
        return c.done(VA_STATUS_ERROR_INVALID_CONFIG);
    *profile = cfg->profile;
    *ep = cfg->entrypoint;
    // libva sizes the list with max_attributes.
    int n = std::min<int>(int(cfg->attribs.size()), ctx->max_attributes);
    // The list includes the defaults createConfig added. Entries beyond the limit are dropped
    // without an error, and num reports how many were copied.
    std::copy_n(cfg->attribs.begin(), n, list);
    *num = n;
    return c.done(VA_STATUS_SUCCESS);
}

} // namespace

const char *profileName(VAProfile p)
{
    return vaProfileStr(p);
}

// Counts table rows regardless of the profiles knob, so it is an upper bound on what the queries
// return.
int offeredProfileCount()
{
    return int(std::size(kProfiles));
}

// The result points into a static table, so it stays valid and must not be freed.
const ProfileEntry *offered(const Driver &d, VAProfile p, VAEntrypoint e)
{
    for (auto &pe : kProfiles)
        if (pe.profile == p && pe.entrypoint == e && listed(d, pe.name))
            return &pe;
    return nullptr;
}

// Ignores the entry point; lookUp() uses it to choose its error.
const ProfileEntry *offeredProfile(const Driver &d, VAProfile p)
{
    for (auto &pe : kProfiles)
        if (pe.profile == p && listed(d, pe.name))
            return &pe;
    return nullptr;
}

uint32_t attribValue(const Driver &d, const ProfileEntry &pe, VAConfigAttribType t)
{
    const Knobs &k = d.knobs;
    // Answered before the encode test because video processing has formats too. The knob is tested
    // for presence, so a set value of 0 is returned as it is, and createConfig then rejects it.
    if (t == VAConfigAttribRTFormat)
        return k.rtFormat ? *k.rtFormat : pe.rtFormats;
    if (!isEncode(pe))
        return VA_ATTRIB_NOT_SUPPORTED;
    // For the knobs passed through here, 0 means the attribute is not offered.
    auto orNone = [](uint32_t v) { return v ? v : VA_ATTRIB_NOT_SUPPORTED; };
    switch (t) {
    case VAConfigAttribRateControl:
        return orNone(k.rateControl);
    case VAConfigAttribEncPackedHeaders:
        // Not passed through orNone, so a knob of 0 is reported as 0; checkAttrib then accepts
        // only a request for 0.
        return k.packedHeaders;
    case VAConfigAttribEncInterlaced:
        return VA_ENC_INTERLACED_NONE;
    case VAConfigAttribEncMaxRefFrames:
        // A knob that is present replaces the table's packed L0/L1 value whole, even when it is 0.
        return k.maxRefFrames ? *k.maxRefFrames : pe.maxRefFrames;
    case VAConfigAttribEncMaxSlices:
        return orNone(k.maxSlices);
    case VAConfigAttribEncSliceStructure:
        return orNone(k.sliceStructure);
    case VAConfigAttribMaxPictureWidth:
    case VAConfigAttribMaxPictureHeight:
        return 4096;
    case VAConfigAttribEncROI: {
        // The union packs the bit-fields into the one 32-bit value an attribute can carry.
        VAConfigAttribValEncROI roi{};
        roi.bits.num_roi_regions = 8;
        roi.bits.roi_rc_qp_delta_support = 1;
        return roi.value;
    }
    default:
        return VA_ATTRIB_NOT_SUPPORTED;
    }
}

void installConfigs(VADriverVTable &vt)
{
    vt.vaQueryConfigProfiles = queryConfigProfiles;
    vt.vaQueryConfigEntrypoints = queryConfigEntrypoints;
    vt.vaGetConfigAttributes = getConfigAttributes;
    vt.vaCreateConfig = createConfig;
    vt.vaDestroyConfig = destroyConfig;
    vt.vaQueryConfigAttributes = queryConfigAttributes;
}

} // namespace qzsim::va
