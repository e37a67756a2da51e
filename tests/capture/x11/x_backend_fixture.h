// One X change-detection back end driven as the capture session drives it, on a real X server of
// the test's own.
#pragma once

#include "capture/x11/x_backends.h"
#include "rect_ops.h"
#include "x_harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace qztest {

// The back ends as the session can run them: kind, and pacing (the xcb damage thread).
struct BackendChoice {
    int32_t kind;
    bool pageflip;
    const char *name;
};

inline std::string backendName(const ::testing::TestParamInfo<BackendChoice> &i)
{
    return i.param.name;
}
// Stable test names in CTest (the parameter is printed after the name).
inline void PrintTo(const BackendChoice &c, std::ostream *o)
{
    *o << c.name;
}

class Backend {
public:
    explicit Backend(BackendChoice c) : ops_(xBackendOps(c.kind))
    {
        xb.kind = c.kind;
        xb.pageflip = c.pageflip;
        xb.outputs = outputs;
        xb.outputCount = &outputCount;
        xb.damage = &damage;
    }
    ~Backend() { ops_->release(&xb); }
    const XBackendOps *ops() const { return ops_; }

    // The status query, then the session's set-up on output `index`.
    int start(uint32_t index = 0)
    {
        ops_->enumOutputs(&xb, outputs, QZ_FBC_OUTPUT_MAX, &outputCount);
        xb.outputIndex = index;
        return ops_->setup(&xb);
    }

    // One wait as the grab (or, with pacing, the page-flip wait) makes it; the rectangles found.
    int wait(int timeoutMs, std::vector<XRect> *rects)
    {
        rects->clear();
        if (!xb.pageflip) {
            const int r = ops_->wait(&xb, timeoutMs);
            if (r == 1)
                *rects = damage.rects;
            return r;
        }
        const int r = ops_->pageflipWait(&xb, timeoutMs);
        if (r == 1 && ops_->takeRegion) {
            XRect taken[64];
            uint32_t n = 0;
            if (ops_->takeRegion(&xb, taken, 64, &n) != 0)
                return -1;
            rects->assign(taken, taken + n);
        } else if (r == 1) {
            *rects = damage.rects;
        }
        return r;
    }

    // Everything delivered until the back end stays quiet for `quietMs`.
    std::vector<XRect> collect(int quietMs = 500, int rounds = 200)
    {
        std::vector<XRect> all, got;
        for (int i = 0; i < rounds && wait(quietMs, &got) == 1; ++i)
            all.insert(all.end(), got.begin(), got.end());
        return all;
    }

    XBackend xb;
    XDamageList damage;
    XOutput outputs[QZ_FBC_OUTPUT_MAX]{};
    uint32_t outputCount = 0;

private:
    const XBackendOps *ops_;
};

// The bounding box of rectangles (0 x 0 when there are none).
inline XRect bounds(const std::vector<XRect> &rects)
{
    if (rects.empty())
        return XRect{0, 0, 0, 0};
    int32_t x0 = rects[0].x, y0 = rects[0].y, x1 = x0 + rects[0].width, y1 = y0 + rects[0].height;
    for (const XRect &r : rects) {
        x0 = std::min(x0, r.x);
        y0 = std::min(y0, r.y);
        x1 = std::max(x1, r.x + r.width);
        y1 = std::max(y1, r.y + r.height);
    }
    return XRect{x0, y0, x1 - x0, y1 - y0};
}

inline bool covers(const std::vector<XRect> &rects, const XRect &area)
{
    // Every pixel of the area lies in some rectangle.
    for (int32_t y = area.y; y < area.y + area.height; ++y)
        for (int32_t x = area.x; x < area.x + area.width; ++x) {
            bool in = false;
            for (const XRect &r : rects)
                in = in || (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height);
            if (!in)
                return false;
        }
    return true;
}

} // namespace qztest
