// Test helpers for the simulated DRM device (inside `qzsim run`): the shim's counters and report,
// injections, the engine trace, frames, and drawing into and flipping the described framebuffers.
// Every call throws std::runtime_error on failure or outside a run.
#pragma once

#include "drmsim.h"
#include "frame.h"

#include <string>
#include <string_view>
#include <vector>

namespace qzsim::drm::ctl {

qzsim_drm_counts counts();
std::string report();
// A DMA-BUF of a new frame (see qzsim_drm_make_frame); the caller closes it.
int makeFrame(unsigned width, unsigned height, bool tiled, const std::string &source = "pattern");

// Replaces the control file's injections (tokens as in README.md); "" clears them.
void inject(std::string_view tokens);
// Lines of the engine trace since the last clearTrace().
std::vector<std::string> trace();
void clearTrace();

// A described framebuffer of a card: its file (map it MAP_SHARED to draw) and its geometry.
struct FramebufferInfo {
    uint32_t id;
    std::string path;
    FrameGeometry geometry;
};
FramebufferInfo framebuffer(const std::string &card, const std::string &name);
// Shows framebuffer `name` on the card's CRTC number `crtcIndex` (0-based), as a page flip would.
void flip(const std::string &card, unsigned crtcIndex, const std::string &name);
// Shows no framebuffer on that CRTC (the output goes dark).
void blank(const std::string &card, unsigned crtcIndex);
// With the injection `vblank=step`, vertical blanks come only when a test steps them.
void stepVblank(unsigned n = 1);

} // namespace qzsim::drm::ctl
