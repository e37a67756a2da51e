// KMS plane grab: the primary plane of the chosen output, re-checked before every export.
#include "capture/kms_grab.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <drm.h>
#include <drm_fourcc.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <algorithm>
#include <string_view>

#include "bounded_text.h"
#include "capture/drm_objects.h"
#include "qzfbc_log.h"
#include "qzgpu_detect.h"

namespace {

constexpr std::string_view kConnectorTypes[] = {"Unknown", "VGA",  "DVI-I",     "DVI-D",  "DVI-A", "Composite",
                                                "SVIDEO",  "LVDS", "Component", "DIN",    "DP",    "HDMI-A",
                                                "HDMI-B",  "TV",   "eDP",       "Virtual"};
constexpr uint64_t kPlaneTypePrimary = 1;
constexpr uint32_t kConnectorVirtual = 15;

struct PlaneType {
    bool present = false;
    uint64_t value = 0;
};

PlaneType planeType(int fd, uint32_t planeId)
{
    PlaneType t;
    qzcap::ObjectProperties props(drmModeObjectGetProperties(fd, planeId, DRM_MODE_OBJECT_PLANE));
    if (!props)
        return t;
    for (uint32_t i = 0; i < props->count_props; ++i) {
        qzcap::Property prop(drmModeGetProperty(fd, props->props[i]));
        if (prop && strcmp(prop->name, "type") == 0) {
            t.present = true;
            t.value = props->prop_values[i];
            break;
        }
    }
    return t;
}

const char *planeTypeName(const PlaneType &t)
{
    if (!t.present)
        return "Unknown";
    switch (t.value) {
    case 0:
        return "Overlay";
    case 1:
        return "Primary";
    case 2:
        return "Cursor";
    default:
        return "Unknown";
    }
}

// The handle that reading a framebuffer opened in this file.
void closeHandle(int fd, uint32_t handle)
{
    if (handle == 0)
        return;
    drm_gem_close req{};
    req.handle = handle;
    if (drmIoctl(fd, DRM_IOCTL_GEM_CLOSE, &req) != 0)
        qzfbc_log(LOG_WARNING, "[kmsgrab] GEM_CLOSE failed, handle:%u, err:%s", handle, strerror(errno));
}

struct FbInfo {
    qzcap::Framebuffer fb;
    int fd = -1;
    FbInfo() = default;
    FbInfo(int f, drmModeFB *p) : fb(p), fd(f) {}
    FbInfo(FbInfo &&) = default;
    FbInfo &operator=(FbInfo &&) = default;
    ~FbInfo()
    {
        if (fb)
            closeHandle(fd, fb->handle);
    }
};

void logResources(int fd, drmModeRes *res)
{
    qzfbc_log(LOG_INFO, "[kmsgrab] drm resources:");
    qzfbc_log(LOG_INFO, "[kmsgrab] %u crtc:", static_cast<unsigned>(res->count_crtcs));
    for (int i = 0; i < res->count_crtcs; ++i) {
        qzcap::Crtc crtc(drmModeGetCrtc(fd, res->crtcs[i]));
        if (crtc)
            qzfbc_log(LOG_INFO, "[kmsgrab] index:%d, crtc:%u, coordinates(%u,%u,%ux%u) in fb", i, crtc->crtc_id,
                      crtc->x, crtc->y, crtc->width, crtc->height);
    }
    qzcap::PlaneResources planes(drmModeGetPlaneResources(fd));
    if (!planes)
        return;
    qzfbc_log(LOG_INFO, "[kmsgrab] %u plane:", planes->count_planes);
    for (uint32_t i = 0; i < planes->count_planes; ++i) {
        qzcap::Plane plane(drmModeGetPlane(fd, planes->planes[i]));
        if (!plane)
            continue;
        FbInfo fb(fd, plane->fb_id ? drmModeGetFB(fd, plane->fb_id) : nullptr);
        const PlaneType t = planeType(fd, plane->plane_id);
        qzfbc_log(LOG_INFO,
                  "[kmsgrab] index:%d, plane id:%u, offset in crtc-fb:(%u,%u), offset in crtc:(%u,%u), fb:%u "
                  "(%u,%u,%u,%u), crtc: %u, type:%s(0x%lu)",
                  static_cast<int>(i), plane->plane_id, plane->x, plane->y, plane->crtc_x, plane->crtc_y, plane->fb_id,
                  fb.fb ? fb.fb->width : 0, fb.fb ? fb.fb->height : 0, fb.fb ? fb.fb->bpp : 0, fb.fb ? fb.fb->pitch : 0,
                  plane->crtc_id, planeTypeName(t), static_cast<unsigned long>(t.value));
    }
}

// The CRTC of the connected connector named like the output; 0 when none.
int32_t resolveCrtcByName(int fd, const char *name)
{
    qzcap::Resources res(drmModeGetResources(fd));
    if (!res)
        return 0;
    for (int i = 0; i < res->count_connectors; ++i) {
        qzcap::Connector conn(drmModeGetConnectorCurrent(fd, res->connectors[i]));
        if (!conn || conn->connection != DRM_MODE_CONNECTED)
            continue;
        char connName[KMS_GRAB_NAME_SIZE];
        kmsConnectorName(conn->connector_type, conn->connector_type_id, connName, sizeof connName);
        if (strcmp(connName, name) != 0)
            continue;
        uint32_t crtcId = 0;
        if (conn->encoder_id) {
            qzcap::Encoder enc(drmModeGetEncoder(fd, conn->encoder_id));
            if (enc)
                crtcId = enc->crtc_id;
        }
        if (crtcId == 0 && conn->connector_type == kConnectorVirtual) {
            for (int c = 0; c < res->count_crtcs && crtcId == 0; ++c) {
                qzcap::Crtc crtc(drmModeGetCrtc(fd, res->crtcs[c]));
                if (crtc && crtc->mode_valid)
                    crtcId = crtc->crtc_id;
            }
        }
        return static_cast<int32_t>(crtcId);
    }
    return 0;
}

// The crop inside the CRTC's rectangle, the result kept inside the framebuffer.
bool placeRect(KmsGrab *g, const drmModeCrtc &crtc, int cropX, int cropY, int cropWidth, int cropHeight)
{
    uint64_t x = crtc.x, y = crtc.y, w = crtc.width, h = crtc.height;
    if (cropX >= 0 && cropY >= 0 && cropWidth > 0 && cropHeight > 0) {
        x += static_cast<uint64_t>(cropX);
        y += static_cast<uint64_t>(cropY);
        w = static_cast<uint64_t>(cropWidth);
        h = static_cast<uint64_t>(cropHeight);
    }
    if (x >= g->fbWidth || y >= g->fbHeight) {
        qzfbc_log(LOG_ERR, "[kmsgrab] capture rectangle (%lu,%lu) outside the framebuffer %ux%u",
                  static_cast<unsigned long>(x), static_cast<unsigned long>(y), g->fbWidth, g->fbHeight);
        return false;
    }
    w = std::min<uint64_t>(w, g->fbWidth - x);
    h = std::min<uint64_t>(h, g->fbHeight - y);
    g->x = static_cast<uint32_t>(x);
    g->y = static_cast<uint32_t>(y);
    g->width = static_cast<uint32_t>(w);
    g->height = static_cast<uint32_t>(h);
    return true;
}

int probe(KmsGrab *g, int outputIndex, int cropX, int cropY, int cropWidth, int cropHeight)
{
    g->format = DRM_FORMAT_XRGB8888;
    char node[128] = {};
    if (qzgpu_detect_open(&g->fd, g->outputName, node, sizeof node) != 0 || g->fd < 0) {
        qzfbc_log(LOG_INFO, "[kmsgrab] open node failed: %s, name: %s, fd: %d", node, g->outputName, g->fd);
        return -1;
    }
    const int fd = g->fd;
    bool byName = false;
    if (g->crtcId == -1)
        g->crtcId = resolveCrtcByName(fd, g->outputName);
    byName = g->crtcId != 0;

    if (drmSetClientCap(fd, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1) != 0) {
        qzfbc_log(LOG_ERR,
                  "[kmsgrab] failed to set universal planes capability: primary planes will not be usable. 0x%x",
                  errno);
        return -1;
    }
    qzcap::Resources res(drmModeGetResources(fd));
    if (!res) {
        qzfbc_log(LOG_ERR, "[kmsgrab] failed to get resources: %s", strerror(errno));
        return -1;
    }
    qzcap::Plane chosen;
    qzcap::Crtc chosenCrtc;
    int chosenIndex = -1;
    int n = 0;
    for (int i = 0; i < res->count_crtcs && !chosen; ++i) {
        qzcap::Crtc crtc(drmModeGetCrtc(fd, res->crtcs[i]));
        if (!crtc) {
            qzfbc_log(LOG_ERR, "[kmsgrab] Failed to get crtc %d: %s", i, strerror(errno));
            continue;
        }
        qzcap::PlaneResources planes(drmModeGetPlaneResources(fd));
        if (!planes) {
            qzfbc_log(LOG_ERR, "[kmsgrab] Failed to get plane resources: %s.", strerror(errno));
            continue;
        }
        qzcap::Plane taken;
        for (uint32_t p = 0; p < planes->count_planes && !taken; ++p) {
            qzcap::Plane plane(drmModeGetPlane(fd, planes->planes[p]));
            if (!plane) {
                qzfbc_log(LOG_ERR, "[kmsgrab] Failed to get plane %d: %s", static_cast<int>(planes->planes[p]),
                          strerror(errno));
                continue;
            }
            if (plane->crtc_id != crtc->crtc_id || plane->fb_id == 0)
                continue;
            const PlaneType t = planeType(fd, plane->plane_id);
            if (t.present && t.value == kPlaneTypePrimary)
                taken = std::move(plane);
        }
        if (!taken)
            continue;
        const bool match = g->crtcId != 0 ? static_cast<uint32_t>(g->crtcId) == crtc->crtc_id : n == outputIndex;
        if (match) {
            chosen = std::move(taken);
            chosenCrtc = std::move(crtc);
            chosenIndex = i;
        } else {
            ++n;
        }
    }
    if (!chosen) {
        qzfbc_log(LOG_ERR, "[kmsgrab] No usable planes found");
        return -1;
    }
    FbInfo fb(fd, drmModeGetFB(fd, chosen->fb_id));
    if (!fb.fb) {
        qzfbc_log(LOG_ERR, "[kmsgrab] Failed to get framebuffer %d: %s", static_cast<int>(chosen->fb_id),
                  strerror(errno));
        return -1;
    }
    if (fb.fb->handle == 0) {
        qzfbc_log(LOG_ERR, "[kmsgrab] No handle set on framebuffer: maybe you need some additional capabilities?");
        return -1;
    }
    if (g->planeId == 0) {
        logResources(fd, res.get());
        qzfbc_log(LOG_INFO, "[kmsgrab] match output with %s", byName ? "name" : "index");
        qzfbc_log(LOG_INFO, "[kmsgrab] grab plane: %u, output: %s", chosen->plane_id, g->outputName);
    } else if (g->planeId != chosen->plane_id || g->fbWidth != fb.fb->width || g->fbHeight != fb.fb->height ||
               g->bpp != fb.fb->bpp || g->pitch != fb.fb->pitch) {
        logResources(fd, res.get());
        qzfbc_log(LOG_ERR,
                  "[kmsgrab] drm properties changed, (%u %u) (%u %u) (%u %u) (%u %u) (%u %u), trying to restart "
                  "proccess/service",
                  g->planeId, chosen->plane_id, g->fbWidth, fb.fb->width, g->fbHeight, fb.fb->height, g->bpp,
                  fb.fb->bpp, g->pitch, fb.fb->pitch);
        return -1;
    }
    KmsGrab next = *g;
    next.planeId = chosen->plane_id;
    next.fbWidth = fb.fb->width;
    next.fbHeight = fb.fb->height;
    next.bpp = fb.fb->bpp;
    next.pitch = fb.fb->pitch;
    next.crtcIndex = chosenIndex;
    next.crtcX = chosenCrtc->x;
    next.crtcY = chosenCrtc->y;
    if (!placeRect(&next, *chosenCrtc, cropX, cropY, cropWidth, cropHeight))
        return -1;
    *g = next;
    return 0;
}

} // namespace

extern "C" {

void kmsConnectorName(uint32_t type, uint32_t typeId, char *out, unsigned size)
{
    const std::string_view name = type < std::size(kConnectorTypes) ? kConnectorTypes[type] : kConnectorTypes[0];
    snprintf(out, size, "%.*s-%u", static_cast<int>(name.size()), name.data(), typeId);
}

int kmsGrabSetup(KmsGrab *grab, int outputIndex, int cropX, int cropY, int cropWidth, int cropHeight)
{
    return probe(grab, outputIndex, cropX, cropY, cropWidth, cropHeight);
}

int kmsGrabCheck(KmsGrab *grab, int outputIndex, int cropX, int cropY, int cropWidth, int cropHeight)
{
    return probe(grab, outputIndex, cropX, cropY, cropWidth, cropHeight);
}

int kmsGrabFrame(KmsGrab *grab, int64_t *out)
{
    const int fd = grab->fd;
    qzcap::Plane plane(drmModeGetPlane(fd, grab->planeId));
    if (!plane) {
        qzfbc_log(LOG_ERR, "[kmsgrab] Failed to get plane %d", static_cast<int>(grab->planeId));
        return -1;
    }
    if (plane->fb_id == 0) {
        qzfbc_log(LOG_ERR, "[kmsgrab] Plane %d no longer has an associated framebuffer",
                  static_cast<int>(grab->planeId));
        return -1;
    }
    FbInfo fb(fd, drmModeGetFB(fd, plane->fb_id));
    if (!fb.fb) {
        qzfbc_log(LOG_ERR, "[kmsgrab] Failed to get framebuffer %d", static_cast<int>(plane->fb_id));
        return -1;
    }
    if (fb.fb->handle == 0) {
        qzfbc_log(LOG_ERR, "[kmsgrab] No handle set on framebuffer");
        return -1;
    }
    int prime = -1;
    // Close-on-exec: the client's descriptor must not leak into programs it starts.
    if (drmPrimeHandleToFD(fd, fb.fb->handle, DRM_CLOEXEC, &prime) != 0) {
        qzfbc_log(LOG_ERR, "[kmsgrab] Failed to get PRIME fd from framebuffer handle: %s", strerror(errno));
        return -1;
    }
    *out = prime;
    if (grab->logLevel > 3)
        qzfbc_log(LOG_INFO, "[kmsgrab] plane id:%u, fb id:%u, fb handle:%u, fd:%d", plane->plane_id, plane->fb_id,
                  fb.fb->handle, prime);
    return 0;
}

int kmsGrabRelease(KmsGrab *grab)
{
    if (grab->fd >= 0) {
        close(grab->fd); // opened with open(), not drmOpen: no libdrm bookkeeping to drop
        grab->fd = -1;
    }
    return 0;
}

int64_t rescale_q(int64_t a, uint64_t b, uint64_t c)
{
    const int64_t bNum = static_cast<int32_t>(b & 0xffffffffu), bDen = static_cast<int32_t>(b >> 32);
    const int64_t cNum = static_cast<int32_t>(c & 0xffffffffu), cDen = static_cast<int32_t>(c >> 32);
    const int64_t bp = bNum * cDen;
    const int64_t cp = cNum * bDen;
    if (cp <= 0 || bp < 0)
        return INT64_MIN;
    // Halves round away from zero on both sides: a negative a is the mirror of its magnitude.
    if (a < 0) {
        if (a == INT64_MIN)
            return INT64_MIN;
        const int64_t m = rescale_q(-a, b, c);
        return m == INT64_MIN ? INT64_MIN : -m;
    }
    const int64_t r = cp / 2;
    if (bp <= INT32_MAX && cp <= INT32_MAX) {
        // A product that does not fit is INT64_MIN, never a wrapped value; b' = 0 is a valid factor.
        int64_t v;
        if (a <= INT32_MAX)
            return (a * bp + r) / cp;
        int64_t hi;
        if (__builtin_mul_overflow(a / cp, bp, &hi) || __builtin_add_overflow(hi, (a % cp * bp + r) / cp, &v))
            return INT64_MIN;
        return v;
    }
    // 128-bit product a * b' + r, divided bit by bit.
    const unsigned __int128 num = static_cast<unsigned __int128>(a) * static_cast<unsigned __int128>(bp) + r;
    unsigned __int128 quotient = 0, rem = 0;
    for (int i = 127; i >= 0; --i) {
        rem = (rem << 1) | ((num >> i) & 1);
        quotient <<= 1;
        if (rem >= static_cast<unsigned __int128>(cp)) {
            rem -= static_cast<unsigned __int128>(cp);
            quotient |= 1;
        }
    }
    if (quotient > static_cast<unsigned __int128>(INT64_MAX))
        return INT64_MIN;
    return static_cast<int64_t>(quotient);
}

} // extern "C"
