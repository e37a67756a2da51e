// The KMS read ioctls and vertical blanks of a simulated card, answered from its description and
// the scan-out file a test may rewrite to flip framebuffers.
#include "shim.h"

#include "fileio.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include <drm.h>
#include <drm_fourcc.h>
#include <drm_mode.h>

namespace qzsim::drm {
namespace {

constexpr int kPlaneTypeOverlay = 0;
constexpr uint32_t kSubpixelUnknown = 1;
// Both GETPLANE and the IN_FORMATS blob are built from this array, which keeps the two answers in
// agreement.
constexpr uint32_t kFormats[] = {fourcc('X', 'R', '2', '4'), fourcc('A', 'R', '2', '4')};

// Copies as many items as fit but reports the full number, so a caller can ask for the count with
// a null pointer first. With room for 2 and 3 items, two are written and `count` becomes 3.
template <typename T>
void copyList(uint64_t ptr, uint32_t &count, const std::vector<T> &items)
{
    if (ptr)
        std::memcpy(reinterpret_cast<void *>(ptr), items.data(), sizeof(T) * std::min<size_t>(count, items.size()));
    count = static_cast<uint32_t>(items.size());
}

// The kernel copies a list only when the caller's room holds all of it.
template <typename T>
void copyAll(uint64_t ptr, uint32_t &count, const std::vector<T> &items)
{
    // With room for 1 and 2 items nothing is written, yet `count` still becomes 2 so the caller
    // can retry with a larger array.
    if (ptr && count >= items.size() && !items.empty())
        std::memcpy(reinterpret_cast<void *>(ptr), items.data(), sizeof(T) * items.size());
    count = static_cast<uint32_t>(items.size());
}

// CRTC id -> framebuffer id shown now (the scan-out file, re-read when it changes).
uint32_t scanout(const Card &card, const Crtc &crtc)
{
    struct Cache {
        ino_t ino = 0;
        int64_t mtime = -1;
        std::map<uint32_t, uint32_t> fbs;
    };
    // Shared by all open files of the process and keyed by the card's address, so a Card must not
    // move. The Sim lock that kmsIoctl() holds around scanout() guards it.
    static std::map<const Card *, Cache> caches;
    Cache &c = caches[&card];
    struct stat st;
    std::string path = sim().scanoutPath(card);
    if (::stat(path.c_str(), &st) == 0) {
        int64_t m = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
        if (st.st_ino != c.ino || m != c.mtime) {
            c.ino = st.st_ino;
            c.mtime = m;
            c.fbs.clear();
            if (auto text = readFileAt(AT_FDCWD, path)) {
                std::istringstream in(*text);
                // Pairs of CRTC id and framebuffer id. Reading stops at the first text that is not
                // a number, and a later pair for the same CRTC replaces the earlier one.
                for (uint32_t id, fb; in >> id >> fb;)
                    c.fbs[id] = fb;
            }
        }
        // Once the file exists it decides for all CRTCs: one it does not list shows nothing (0).
        // The description's framebuffer below counts only while there is no file.
        auto it = c.fbs.find(crtc.id);
        return it == c.fbs.end() ? 0 : it->second;
    }
    return crtc.fb;
}

// Builds full timings from size and refresh rate by adding fixed blanking of 280 columns and 45
// rows. For 1920x1080 at 60 Hz the totals are 2200 and 1125, and the clock is 2200 * 1125 * 60 /
// 1000 = 148500 kHz.
drm_mode_modeinfo modeInfo(const Mode &m, bool preferred)
{
    drm_mode_modeinfo i{};
    i.hdisplay = static_cast<uint16_t>(m.width);
    i.hsync_start = static_cast<uint16_t>(m.width + 88);
    i.hsync_end = static_cast<uint16_t>(m.width + 132);
    i.htotal = static_cast<uint16_t>(m.width + 280);
    i.vdisplay = static_cast<uint16_t>(m.height);
    i.vsync_start = static_cast<uint16_t>(m.height + 4);
    i.vsync_end = static_cast<uint16_t>(m.height + 9);
    i.vtotal = static_cast<uint16_t>(m.height + 45);
    i.vrefresh = m.refresh;
    i.clock = static_cast<uint32_t>(uint64_t(i.htotal) * i.vtotal * m.refresh / 1000);
    i.flags = DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_PVSYNC;
    i.type = DRM_MODE_TYPE_DRIVER | (preferred ? DRM_MODE_TYPE_PREFERRED : 0);
    std::snprintf(i.name, sizeof i.name, "%ux%u", m.width, m.height);
    return i;
}

int resources(const Card &c, drm_mode_card_res *r)
{
    std::vector<uint32_t> fbs, crtcs, conns, encs;
    for (const auto &f : c.framebuffers)
        fbs.push_back(f.id);
    for (const auto &x : c.crtcs)
        crtcs.push_back(x.id);
    for (const auto &x : c.connectors)
        conns.push_back(x.id);
    for (const auto &x : c.encoders)
        encs.push_back(x.id);
    copyList(r->fb_id_ptr, r->count_fbs, fbs);
    copyList(r->crtc_id_ptr, r->count_crtcs, crtcs);
    copyList(r->connector_id_ptr, r->count_connectors, conns);
    copyList(r->encoder_id_ptr, r->count_encoders, encs);
    r->min_width = r->min_height = 1;
    // The same upper bound that createDumb() puts on a buffer's width and height.
    r->max_width = r->max_height = 16384;
    return 0;
}

// Property ids and values of an object, in the kernel's order.
bool objectProperties(const Card &c, uint32_t id, uint32_t type, std::vector<uint32_t> &ids,
                      std::vector<uint64_t> &values)
{
    // ids[i] belongs to values[i]. A true result with both lists empty means that the object
    // exists but has no properties, which callers must keep apart from false, answered with
    // ENOENT.
    if (type == DRM_MODE_OBJECT_CONNECTOR) {
        for (const auto &x : c.connectors) {
            if (x.id != id)
                continue;
            ids = {c.props.edid, c.props.dpms};
            // The EDID value 0 names no blob, and DPMS is on exactly when the connector has a
            // CRTC.
            values = {0, uint64_t(x.crtc ? DRM_MODE_DPMS_ON : DRM_MODE_DPMS_OFF)};
            return true;
        }
    } else if (type == DRM_MODE_OBJECT_PLANE) {
        for (const auto &x : c.planes) {
            if (x.id != id)
                continue;
            // A negative type marks a plane that exposes no type property. GETPLANERESOURCES lists
            // such a plane to every client.
            if (x.type < 0) {
                ids = {c.props.inFormats};
                values = {c.props.inFormatsBlob};
            } else {
                ids = {c.props.type, c.props.inFormats};
                values = {uint64_t(x.type), c.props.inFormatsBlob};
            }
            return true;
        }
    } else if (type == DRM_MODE_OBJECT_CRTC) {
        return c.crtc(id) != nullptr;
    } else if (type == DRM_MODE_OBJECT_ENCODER) {
        return std::any_of(c.encoders.begin(), c.encoders.end(), [&](const Encoder &e) { return e.id == id; });
    } else if (type == DRM_MODE_OBJECT_FB) {
        return c.fb(id) != nullptr;
    }
    return false;
}

// Lays out header, format codes and one modifier entry back to back, with the header's offsets
// pointing at the other two. The header takes 24 bytes and the two formats 8, so the modifier
// entry starts at byte 32 and the blob is 56 bytes long.
std::string inFormatsBlob()
{
    drm_format_modifier_blob head{};
    head.version = FORMAT_BLOB_CURRENT;
    head.count_formats = std::size(kFormats);
    head.formats_offset = sizeof head;
    head.count_modifiers = 1;
    head.modifiers_offset = static_cast<uint32_t>(sizeof head + sizeof kFormats);
    drm_format_modifier mod{};
    // Bit i says that the modifier applies to kFormats[i]; two formats give the mask 3.
    mod.formats = (1u << std::size(kFormats)) - 1;
    mod.modifier = DRM_FORMAT_MOD_LINEAR;
    std::string blob(reinterpret_cast<const char *>(&head), sizeof head);
    blob.append(reinterpret_cast<const char *>(kFormats), sizeof kFormats);
    blob.append(reinterpret_cast<const char *>(&mod), sizeof mod);
    return blob;
}

int property(const Card &c, drm_mode_get_property *p)
{
    struct Enum {
        uint64_t value;
        const char *name;
    };
    std::vector<Enum> enums;
    const char *name;
    uint32_t flags;
    if (p->prop_id == c.props.edid) {
        name = "EDID";
        flags = DRM_MODE_PROP_BLOB | DRM_MODE_PROP_IMMUTABLE;
    } else if (p->prop_id == c.props.dpms) {
        name = "DPMS";
        flags = DRM_MODE_PROP_ENUM;
        // The numbers must match the DRM_MODE_DPMS_* values that objectProperties() reports for a
        // connector.
        enums = {{0, "On"}, {1, "Standby"}, {2, "Suspend"}, {3, "Off"}};
    } else if (p->prop_id == c.props.type) {
        name = "type";
        flags = DRM_MODE_PROP_ENUM | DRM_MODE_PROP_IMMUTABLE;
        enums = {{0, "Overlay"}, {1, "Primary"}, {2, "Cursor"}};
    } else if (p->prop_id == c.props.inFormats) {
        name = "IN_FORMATS";
        flags = DRM_MODE_PROP_BLOB | DRM_MODE_PROP_IMMUTABLE;
    } else {
        return ENOENT;
    }
    // Clears the whole field so that no bytes of the caller's old content remain after the
    // terminator.
    std::memset(p->name, 0, sizeof p->name);
    std::snprintf(p->name, sizeof p->name, "%s", name);
    p->flags = flags;
    std::vector<uint64_t> values;
    std::vector<drm_mode_property_enum> blobs;
    for (const auto &e : enums) {
        values.push_back(e.value);
        drm_mode_property_enum pe{};
        pe.value = e.value;
        std::snprintf(pe.name, sizeof pe.name, "%s", e.name);
        blobs.push_back(pe);
    }
    // Blob properties leave both lists empty and so report counts of 0; DPMS reports 4 in each.
    copyAll(p->values_ptr, p->count_values, values);
    copyAll(p->enum_blob_ptr, p->count_enum_blobs, blobs);
    return 0;
}

bool fbHandles()
{
    return sim().inject.get(&Layer::fbHandles).value_or(true);
}

// A new handle of the framebuffer's buffer in this file, as the kernel gives one per call.
int fbHandle(OpenFile &f, const Card &c, const Framebuffer &fb, uint32_t &handle)
{
    // Set first so that each error return leaves no handle behind. A return of 0 with handle 0
    // means that handles are switched off, which is also how the kernel answers a caller without
    // the privilege to get them.
    handle = 0;
    if (!fbHandles())
        return 0;
    std::string path = fbFile(sim().state, c, fb);
    int fd = real::open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    bool known = false;
    BoRef bo = boOfFd(fd, known);
    // Closed before the null test, so neither outcome leaks the descriptor.
    real::close(fd);
    if (!bo)
        return EIO;
    handle = f.addHandle(bo);
    return 0;
}

// Injection names of the KMS reads (fail=OP:ERRNO).
const char *kmsOperation(unsigned long request)
{
    // Requests that share a name share a rule's count: with a rule on "getfb", GETFB and GETFB2
    // calls are counted together.
    switch (request) {
    case DRM_IOCTL_MODE_GETRESOURCES:
        return "resources";
    case DRM_IOCTL_MODE_GETCONNECTOR:
        return "connector";
    case DRM_IOCTL_MODE_GETENCODER:
        return "encoder";
    case DRM_IOCTL_MODE_GETCRTC:
        return "crtc";
    case DRM_IOCTL_MODE_GETPLANERESOURCES:
        return "plane_resources";
    case DRM_IOCTL_MODE_GETPLANE:
        return "plane";
    case DRM_IOCTL_MODE_OBJ_GETPROPERTIES:
    case DRM_IOCTL_MODE_GETPROPERTY:
    case DRM_IOCTL_MODE_GETPROPBLOB:
        return "properties";
    case DRM_IOCTL_MODE_GETFB:
    case DRM_IOCTL_MODE_GETFB2:
        return "getfb";
    default:
        return "kms";
    }
}

// The step count a test raised (ctl::stepVblank), 0 when it never did.
uint64_t vblankSteps()
{
    // Read afresh on each call, which is how a waiting thread notices a step made by another
    // process.
    auto text = readFileAt(AT_FDCWD, drmStateDir(sim().state) + "/vblank_steps");
    return text ? std::strtoull(text->c_str(), nullptr, 10) : 0;
}

// A stepped vertical blank: the wait ends when a test steps the count past the one it started at.
int waitSteppedVblank(drm_wait_vblank *v, unsigned timeoutMs)
{
    const uint64_t start = vblankSteps();
    // A relative request waits for at least one step even with sequence 0: at count 5, sequence 2
    // gives target 7 and sequence 0 gives 6. An absolute request waits for the next step, whatever
    // its sequence.
    const uint64_t target = start + ((v->request.type & _DRM_VBLANK_RELATIVE) ? std::max(v->request.sequence, 1u) : 1u);
    const uint64_t deadline = nowNs() + uint64_t(timeoutMs) * 1000000u;
    uint64_t now = start;
    // The count is tested before the deadline, so a step that arrived during the last sleep still
    // ends the wait with success.
    while ((now = vblankSteps()) < target) {
        if (nowNs() >= deadline)
            return EBUSY;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const uint64_t at = nowNs();
    // Reports the count that was seen, which lies past the target when several steps came between
    // two polls.
    v->reply.sequence = static_cast<uint32_t>(now);
    v->reply.tval_sec = static_cast<long>(at / 1000000000u);
    v->reply.tval_usec = static_cast<long>(at % 1000000000u / 1000);
    return 0;
}

// Takes the Sim lock itself, unlike the other KMS reads. It checks the request and reads its
// settings under the lock, then releases it before sleeping, since a sleeper holding it would
// block the other ioctls.
int waitVblank(OpenFile &f, drm_wait_vblank *v)
{
    Sim &s = sim();
    std::unique_lock g(s.lock);
    uint32_t type = v->request.type;
    if (type & (_DRM_VBLANK_EVENT | _DRM_VBLANK_SIGNAL))
        return EINVAL;
    // The secondary flag selects index 1; otherwise the high-CRTC bits hold the index. It is a
    // position in the card's CRTC list, not an object id.
    unsigned index =
        (type & _DRM_VBLANK_SECONDARY) ? 1 : (type & _DRM_VBLANK_HIGH_CRTC_MASK) >> _DRM_VBLANK_HIGH_CRTC_SHIFT;
    // Checked before the failure rules, so a request for a missing or switched-off CRTC does not
    // use up a count.
    if (index >= f.card->crtcs.size() || !f.card->crtcs[index].mode)
        return EINVAL;
    if (int err = s.inject.take("vblank"))
        return err;
    // Used again after the lock is released, so the card must outlive the wait.
    const Card &card = *f.card;
    // Stepped mode goes first: the period is ignored while it is on.
    if (s.inject.get(&Layer::vblankStep).value_or(false)) {
        unsigned ms = s.inject.get(&Layer::vblankTimeoutMs).value_or(3000);
        g.unlock();
        int err = waitSteppedVblank(v, ms);
        if (err == 0) {
            std::lock_guard again(s.lock);
            refreshDesktops(card);
        }
        return err;
    }
    unsigned period = s.inject.get(&Layer::vblankUs).value_or(f.card->vblankUs);
    if (period == 0) {
        // No vertical blank comes: the kernel gives up after its time-out.
        unsigned ms = s.inject.get(&Layer::vblankTimeoutMs).value_or(3000);
        g.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return EBUSY;
    }
    g.unlock();
    uint64_t periodNs = uint64_t(period) * 1000;
    uint64_t now = nowNs();
    // Blanks are numbered by the clock, one per period. With a 10 ms period at 1.234 s the current
    // blank is 123; a relative request for 1 targets 124 and sleeps 6 ms, until 1.240 s.
    uint64_t current = now / periodNs;
    // An absolute request carries 32 bits, so the upper half comes from the current number:
    // sequence 5 at 0x100000003 targets 0x100000005.
    uint64_t target = (type & _DRM_VBLANK_RELATIVE) ? current + v->request.sequence
                                                    : (current & ~uint64_t(UINT32_MAX)) | v->request.sequence;
    // A missed absolute blank returns at once with the current number unless the caller asked for
    // the next one. At blank 123, a request for 120 gets 123, or with NEXTONMISS waits for 124.
    if (target <= current && !(type & _DRM_VBLANK_RELATIVE) && (type & _DRM_VBLANK_NEXTONMISS))
        target = current + 1;
    // The subtraction cannot go below zero here, because a blank after the current one starts
    // later than `now`.
    if (target > current)
        std::this_thread::sleep_for(std::chrono::nanoseconds(target * periodNs - now));
    else
        target = current;
    {
        std::lock_guard again(s.lock);
        refreshDesktops(card);
    }
    // The time of the blank itself, not of the wake-up, so waiters for the same blank get the same
    // timestamp.
    uint64_t at = target * periodNs;
    v->reply.sequence = static_cast<uint32_t>(target);
    v->reply.tval_sec = static_cast<long>(at / 1000000000u);
    v->reply.tval_usec = static_cast<long>(at % 1000000000u / 1000);
    return 0;
}

} // namespace

// Returns 0 or a positive errno. For a request it does not know it clears `handled`, and the 0 it
// returns then says nothing about the request.
int kmsIoctl(OpenFile &f, unsigned long request, void *arg, bool &handled)
{
    handled = true;
    // Dispatched before the lock below is taken, because waitVblank() locks for itself and must be
    // able to let go while it sleeps.
    if (request == DRM_IOCTL_WAIT_VBLANK)
        return waitVblank(f, static_cast<drm_wait_vblank *>(arg));
    Sim &s = sim();
    std::lock_guard g(s.lock);
    const Card &c = *f.card;
    // Has to name each request the switch below answers; a case added only there would be reported
    // as not handled.
    bool kms = request == DRM_IOCTL_MODE_GETRESOURCES || request == DRM_IOCTL_MODE_GETCONNECTOR ||
               request == DRM_IOCTL_MODE_GETENCODER || request == DRM_IOCTL_MODE_GETCRTC ||
               request == DRM_IOCTL_MODE_GETPLANERESOURCES || request == DRM_IOCTL_MODE_GETPLANE ||
               request == DRM_IOCTL_MODE_OBJ_GETPROPERTIES || request == DRM_IOCTL_MODE_GETPROPERTY ||
               request == DRM_IOCTL_MODE_GETPROPBLOB || request == DRM_IOCTL_MODE_GETFB ||
               request == DRM_IOCTL_MODE_GETFB2;
    if (!kms) {
        handled = false;
        return 0;
    }
    // Render nodes are refused before the failure rules are consulted, so these calls are not
    // counted.
    if (f.render)
        return EACCES;
    if (int err = s.inject.take(kmsOperation(request)))
        return err;
    switch (request) {
    case DRM_IOCTL_MODE_GETRESOURCES:
        return resources(c, static_cast<drm_mode_card_res *>(arg));
    case DRM_IOCTL_MODE_GETCONNECTOR: {
        auto *r = static_cast<drm_mode_get_connector *>(arg);
        auto it = std::find_if(c.connectors.begin(), c.connectors.end(),
                               [&](const Connector &x) { return x.id == r->connector_id; });
        if (it == c.connectors.end())
            return ENOENT;
        std::vector<drm_mode_modeinfo> modes;
        for (size_t i = 0; i < it->modes.size(); ++i)
            modes.push_back(modeInfo(it->modes[i], i == 0));
        std::vector<uint32_t> encoders{it->encoder}, ids;
        std::vector<uint64_t> values;
        objectProperties(c, it->id, DRM_MODE_OBJECT_CONNECTOR, ids, values);
        copyAll(r->modes_ptr, r->count_modes, modes);
        copyAll(r->encoders_ptr, r->count_encoders, encoders);
        // copyAll() overwrites the count it is given, so the ids use a copy. Otherwise a caller
        // with room for none would have its count raised to 2 by the first call, and the second
        // would write two values into no room.
        uint32_t n = r->count_props;
        copyAll(r->props_ptr, n, ids);
        copyAll(r->prop_values_ptr, r->count_props, values);
        // The encoder is named as current only while a CRTC drives the connector; the encoder list
        // above holds it either way.
        r->encoder_id = it->crtc ? it->encoder : 0;
        r->connector_type = it->type;
        r->connector_type_id = it->typeIndex;
        r->connection = it->connected ? 1 : 2;
        // Physical size at 96 dots per inch, from the first mode: 1920 * 254 / 960 = 508 mm wide,
        // and 1080 rows give 285 mm, rounded down.
        r->mm_width = it->connected && !it->modes.empty() ? it->modes[0].width * 254 / 960 : 0;
        r->mm_height = it->connected && !it->modes.empty() ? it->modes[0].height * 254 / 960 : 0;
        r->subpixel = kSubpixelUnknown;
        return 0;
    }
    case DRM_IOCTL_MODE_GETENCODER: {
        auto *r = static_cast<drm_mode_get_encoder *>(arg);
        for (const auto &e : c.encoders) {
            if (e.id != r->encoder_id)
                continue;
            r->encoder_type = e.type;
            r->crtc_id = e.crtc;
            // One bit per position in the CRTC list, so two CRTCs give the mask 3.
            r->possible_crtcs = (1u << c.crtcs.size()) - 1;
            r->possible_clones = 0;
            return 0;
        }
        return ENOENT;
    }
    case DRM_IOCTL_MODE_GETCRTC: {
        auto *r = static_cast<drm_mode_crtc *>(arg);
        const Crtc *crtc = c.crtc(r->crtc_id);
        if (!crtc)
            return ENOENT;
        r->fb_id = crtc->mode ? scanout(c, *crtc) : 0;
        r->x = crtc->x;
        r->y = crtc->y;
        r->gamma_size = 256;
        r->mode_valid = crtc->mode ? 1 : 0;
        // A CRTC without a mode thus returns an all-zero mode beside mode_valid 0.
        std::memset(&r->mode, 0, sizeof r->mode);
        if (crtc->mode)
            r->mode = modeInfo(*crtc->mode, true);
        return 0;
    }
    case DRM_IOCTL_MODE_GETPLANERESOURCES: {
        // Primary and cursor planes stay hidden until the client asks for universal planes.
        auto *r = static_cast<drm_mode_get_plane_res *>(arg);
        std::vector<uint32_t> ids;
        for (const auto &p : c.planes)
            if (f.universalPlanes || p.type == kPlaneTypeOverlay || p.type < 0)
                ids.push_back(p.id);
        copyList(r->plane_id_ptr, r->count_planes, ids);
        return 0;
    }
    case DRM_IOCTL_MODE_GETPLANE: {
        auto *r = static_cast<drm_mode_get_plane *>(arg);
        auto it = std::find_if(c.planes.begin(), c.planes.end(), [&](const Plane &p) { return p.id == r->plane_id; });
        if (it == c.planes.end())
            return ENOENT;
        // Relies on crtcIndex being a valid position in the card's CRTC list.
        const Crtc &crtc = c.crtcs[it->crtcIndex];
        // A plane shows nothing while its CRTC has no mode. Otherwise a framebuffer fixed in the
        // description wins, and only a plane without one follows the scan-out file.
        uint32_t fb = !crtc.mode ? 0 : it->fb ? it->fb : scanout(c, crtc);
        r->crtc_id = fb ? crtc.id : 0;
        r->fb_id = fb;
        r->possible_crtcs = 1u << it->crtcIndex;
        r->gamma_size = 0;
        copyAll(r->format_type_ptr, r->count_format_types,
                std::vector<uint32_t>(std::begin(kFormats), std::end(kFormats)));
        return 0;
    }
    case DRM_IOCTL_MODE_OBJ_GETPROPERTIES: {
        auto *r = static_cast<drm_mode_obj_get_properties *>(arg);
        std::vector<uint32_t> ids;
        std::vector<uint64_t> values;
        if (!objectProperties(c, r->obj_id, r->obj_type, ids, values))
            return ENOENT;
        // A copy for the same reason as in GETCONNECTOR: both lists must be measured against the
        // room the caller stated.
        uint32_t n = r->count_props;
        copyAll(r->props_ptr, n, ids);
        copyAll(r->prop_values_ptr, r->count_props, values);
        return 0;
    }
    case DRM_IOCTL_MODE_GETPROPERTY:
        return property(c, static_cast<drm_mode_get_property *>(arg));
    case DRM_IOCTL_MODE_GETPROPBLOB: {
        auto *r = static_cast<drm_mode_get_blob *>(arg);
        if (r->blob_id != c.props.inFormatsBlob)
            return ENOENT;
        std::string blob = inFormatsBlob();
        // A buffer that is too short gets no data, only the needed length, so callers can ask with
        // length 0 first.
        if (r->data && r->length >= blob.size())
            std::memcpy(reinterpret_cast<void *>(r->data), blob.data(), blob.size());
        r->length = static_cast<uint32_t>(blob.size());
        return 0;
    }
    case DRM_IOCTL_MODE_GETFB: {
        auto *r = static_cast<drm_mode_fb_cmd *>(arg);
        const Framebuffer *fb = c.fb(r->fb_id);
        if (!fb)
            return ENOENT;
        refreshDesktop(c, *fb);
        r->width = fb->geometry.width;
        r->height = fb->geometry.height;
        r->pitch = fb->geometry.pitch;
        r->bpp = 32;
        // This older request has no format code, so the depth alone tells whether the alpha byte
        // counts: 32 for AR24, 24 otherwise.
        r->depth = fb->fourcc == fourcc('A', 'R', '2', '4') ? 32 : 24;
        // The handle is new on each call and belongs to the caller, who has to close it. The size
        // fields are already filled in if this step fails.
        return fbHandle(f, c, *fb, r->handle);
    }
    case DRM_IOCTL_MODE_GETFB2: {
        auto *r = static_cast<drm_mode_fb_cmd2 *>(arg);
        const Framebuffer *fb = c.fb(r->fb_id);
        if (!fb)
            return ENOENT;
        refreshDesktop(c, *fb);
        r->width = fb->geometry.width;
        r->height = fb->geometry.height;
        r->pixel_format = fb->fourcc;
        // A tiled framebuffer has no modifier to name its layout: readers take it from the
        // buffer's tiling metadata.
        r->flags = fb->geometry.tiled ? 0 : DRM_MODE_FB_MODIFIERS;
        // The arrays have room for several planes; only entry 0 is filled, and zeros mark the rest
        // as unused.
        std::memset(r->handles, 0, sizeof r->handles);
        std::memset(r->pitches, 0, sizeof r->pitches);
        std::memset(r->offsets, 0, sizeof r->offsets);
        std::memset(r->modifier, 0, sizeof r->modifier);
        r->pitches[0] = fb->geometry.pitch;
        // Written for tiled framebuffers too, so a reader must look at the flags before believing
        // it.
        r->modifier[0] = DRM_FORMAT_MOD_LINEAR;
        return fbHandle(f, c, *fb, r->handles[0]);
    }
    }
    return EINVAL;
}

} // namespace qzsim::drm
