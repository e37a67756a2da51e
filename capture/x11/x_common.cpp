#include "capture/x11/x_common.h"

#include "bounded_text.h"
#include "qzfbc_log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

int64_t end(int64_t origin, int64_t size)
{
    return origin + size;
}

} // namespace

bool xClipToOutput(const XRect &r, const XOutput &out, XRect *clipped)
{
    const int64_t ox = out.x, oy = out.y;
    const int64_t x0 = std::max<int64_t>(r.x, ox), y0 = std::max<int64_t>(r.y, oy);
    const int64_t x1 = std::min(end(r.x, r.width), end(ox, out.width));
    const int64_t y1 = std::min(end(r.y, r.height), end(oy, out.height));
    if (r.width <= 0 || r.height <= 0 || x1 <= x0 || y1 <= y0)
        return false;
    *clipped = XRect{static_cast<int32_t>(x0 - ox), static_cast<int32_t>(y0 - oy), static_cast<int32_t>(x1 - x0),
                     static_cast<int32_t>(y1 - y0)};
    return true;
}

void xOutputRect(int32_t crtcX, int32_t crtcY, uint32_t width, uint32_t height, uint16_t rotation, XOutput *entry)
{
    const bool swap = rotation & (XCB_RANDR_ROTATION_ROTATE_90 | XCB_RANDR_ROTATION_ROTATE_270);
    entry->x = static_cast<uint32_t>(crtcX);
    entry->y = static_cast<uint32_t>(crtcY);
    entry->width = swap ? height : width;
    entry->height = swap ? width : height;
}

namespace qzx {

uint64_t nowMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::chrono::system_clock::time_point deadlineAfter(int timeoutMs)
{
    const auto now = std::chrono::system_clock::now();
    return timeoutMs > 0 ? now + std::chrono::milliseconds(timeoutMs) : now;
}

int displayNumber()
{
    const char *d = std::getenv("DISPLAY");
    const char *colon = d ? std::strrchr(d, ':') : nullptr;
    return colon ? std::atoi(colon + 1) : 0;
}

XOutput chosenOutput(const XBackend *xb)
{
    if (!xb->outputs || !xb->outputCount || xb->outputIndex >= *xb->outputCount || xb->outputIndex >= QZ_FBC_OUTPUT_MAX)
        return XOutput{};
    return xb->outputs[xb->outputIndex];
}

XRect wholeOutput(const XOutput &out)
{
    return XRect{0, 0, static_cast<int32_t>(out.width), static_cast<int32_t>(out.height)};
}

size_t storeDamage(XBackend *xb, const std::vector<XRect> &rects, const char *prefix, uint32_t *duplicates)
{
    if (!xb->damage)
        return 0;
    std::lock_guard lock(xb->damage->mutex);
    std::vector<XRect> &list = xb->damage->rects;
    list.clear();
    for (const XRect &r : rects) {
        const bool seen = std::any_of(list.begin(), list.end(), [&](const XRect &o) {
            return o.x == r.x && o.y == r.y && o.width == r.width && o.height == r.height;
        });
        if (seen) {
            if (duplicates)
                ++*duplicates;
            continue;
        }
        if (xb->logLevel > 3)
            qzfbc_log(LOG_INFO, "%sdamage rect[%zu]: pos (%u, %u) size (%ux%u)", prefix, list.size(),
                      static_cast<unsigned>(r.x), static_cast<unsigned>(r.y), static_cast<unsigned>(r.width),
                      static_cast<unsigned>(r.height));
        list.push_back(r);
    }
    return list.size();
}

bool hasExtension(xcb_connection_t *c, xcb_extension_t *ext)
{
    const xcb_query_extension_reply_t *e = xcb_get_extension_data(c, ext);
    return e && e->present;
}

xcb_screen_t *screenOf(xcb_connection_t *c, int screen)
{
    const xcb_setup_t *setup = xcb_get_setup(c);
    if (!setup)
        return nullptr;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; it.rem; ++i, xcb_screen_next(&it))
        if (i == screen)
            return it.data;
    return nullptr;
}

bool randrOutputs(xcb_connection_t *c, xcb_window_t root, std::vector<RandrOutput> *out)
{
    out->clear();
    if (!hasExtension(c, &xcb_randr_id))
        return false;
    std::unique_ptr<xcb_randr_query_version_reply_t, decltype(&free)> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 3), nullptr), &free);
    std::unique_ptr<xcb_randr_get_screen_resources_reply_t, decltype(&free)> res(
        xcb_randr_get_screen_resources_reply(c, xcb_randr_get_screen_resources(c, root), nullptr), &free);
    if (!res)
        return false;
    const xcb_randr_output_t *outputs = xcb_randr_get_screen_resources_outputs(res.get());
    const xcb_randr_crtc_t *crtcs = xcb_randr_get_screen_resources_crtcs(res.get());
    const int crtcCount = xcb_randr_get_screen_resources_crtcs_length(res.get());
    const xcb_randr_mode_info_t *modes = xcb_randr_get_screen_resources_modes(res.get());
    const int modeCount = xcb_randr_get_screen_resources_modes_length(res.get());
    const int outputCount = xcb_randr_get_screen_resources_outputs_length(res.get());
    for (int i = 0; i < outputCount; ++i) {
        std::unique_ptr<xcb_randr_get_output_info_reply_t, decltype(&free)> info(
            xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, outputs[i], res->config_timestamp),
                                            nullptr),
            &free);
        if (!info || info->connection != XCB_RANDR_CONNECTION_CONNECTED || info->crtc == XCB_NONE)
            continue;
        std::unique_ptr<xcb_randr_get_crtc_info_reply_t, decltype(&free)> crtc(
            xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, info->crtc, res->config_timestamp), nullptr),
            &free);
        if (!crtc)
            continue;
        RandrOutput o;
        o.output = outputs[i];
        o.crtc = info->crtc;
        o.crtcIndex = static_cast<int>(std::find(crtcs, crtcs + crtcCount, info->crtc) - crtcs);
        o.name.assign(reinterpret_cast<const char *>(xcb_randr_get_output_info_name(info.get())),
                      static_cast<size_t>(xcb_randr_get_output_info_name_length(info.get())));
        uint32_t w = crtc->width, h = crtc->height;
        for (int m = 0; m < modeCount; ++m)
            if (modes[m].id == crtc->mode) {
                w = modes[m].width;
                h = modes[m].height;
            }
        o.entry.outputId = o.output;
        xOutputRect(crtc->x, crtc->y, w, h, crtc->rotation, &o.entry);
        qzml::copyText(o.entry.name, std::min<size_t>(sizeof o.entry.name, 128), o.name);
        out->push_back(std::move(o));
    }
    return true;
}

uint32_t storeOutputs(XBackend *xb, const std::vector<XOutput> &entries, XOutput *table, uint32_t max)
{
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>({entries.size(), max, QZ_FBC_OUTPUT_MAX}));
    for (uint32_t i = 0; i < n; ++i) {
        if (table)
            table[i] = entries[i];
        if (xb->outputs)
            xb->outputs[i] = entries[i];
    }
    if (xb->outputCount)
        *xb->outputCount = n;
    return n;
}

xcb_window_t makeWakeWindow(xcb_connection_t *c, xcb_window_t root)
{
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, 0, w, root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    return w;
}

void sendWake(xcb_connection_t *c, xcb_window_t window)
{
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = XCB_ATOM_NONE;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&ev));
    xcb_flush(c);
}

OwnConnection::OwnConnection()
{
    int screen = 0;
    c_ = xcb_connect(nullptr, &screen);
    if (!xcb_connection_has_error(c_))
        screen_ = screenOf(c_, screen);
}

OwnConnection::~OwnConnection()
{
    xcb_disconnect(c_);
}

bool queryPointer(int32_t *x, int32_t *y)
{
    OwnConnection c;
    if (!c.ok())
        return false;
    std::unique_ptr<xcb_query_pointer_reply_t, decltype(&free)> p(
        xcb_query_pointer_reply(c.get(), xcb_query_pointer(c.get(), c.screen()->root), nullptr), &free);
    if (!p)
        return false;
    *x = p->root_x;
    *y = p->root_y;
    return true;
}

} // namespace qzx
