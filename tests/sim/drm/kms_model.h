// The KMS objects of one simulated card, built the same way by the runner (which makes the
// framebuffer files) and by the shim (which answers for them). Ids are handed out in a fixed order,
// so both sides agree on them.
#pragma once

#include "description.h"
#include "frame.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qzsim::drm {

struct Mode {
    unsigned width = 0, height = 0, refresh = 60;
};

struct Framebuffer {
    uint32_t id = 0;
    std::string name, source;
    uint32_t fourcc = 0;
    FrameGeometry geometry;
};

struct Crtc {
    uint32_t id = 0;
    unsigned index = 0;
    uint32_t fb = 0; // as described; the scan-out file may flip it
    unsigned x = 0, y = 0;
    std::optional<Mode> mode;
};

struct Plane {
    uint32_t id = 0;
    unsigned crtcIndex = 0; // the CRTC it belongs to
    int type = 1;           // "type" property: 0 overlay, 1 primary, 2 cursor; -1 none
    std::string fbName;     // described planes: the framebuffer shown ("": the CRTC's)
    uint32_t fb = 0;        // its id once the framebuffers are numbered
};

struct Encoder {
    uint32_t id = 0, type = 0;
    uint32_t crtc = 0; // 0 when not driving a CRTC
};

struct Connector {
    uint32_t id = 0;
    std::string name;
    uint32_t type = 0, typeIndex = 0;
    bool connected = false;
    std::vector<Mode> modes;
    uint32_t encoder = 0;
    uint32_t crtc = 0;
};

// Property ids are shared by all objects of a card.
struct PropertyIds {
    uint32_t edid = 0, dpms = 0, type = 0, inFormats = 0;
    uint32_t inFormatsBlob = 0;
};

struct Card {
    std::string name; // cardN
    unsigned minor = 0;
    int renderMinor = -1; // -1: no render node
    std::string bdf;
    std::string caps; // "type:value ..."
    unsigned vblankUs = 0;
    std::vector<Crtc> crtcs;
    std::vector<Plane> planes;
    std::vector<Encoder> encoders;
    std::vector<Connector> connectors;
    std::vector<Framebuffer> framebuffers;
    PropertyIds props;

    const Framebuffer *fb(uint32_t id) const;
    const Crtc *crtc(uint32_t id) const;
};

// Throws DescriptionError for a card that cannot be built.
Card buildCard(const Device &dev);
std::vector<Card> buildCards(const Description &desc);

// "HDMI-A-1" -> type 11, index 1; false for an unknown type name.
bool parseConnectorName(const std::string &name, uint32_t &type, uint32_t &index);

// Files of a run's simulated DRM devices, below $QZSIM_STATE/drm.
std::string drmStateDir(const std::string &state);
std::string fbFile(const std::string &state, const Card &card, const Framebuffer &fb);
std::string scanoutFile(const std::string &state, const Card &card); // "CRTC-ID FB-ID" lines

constexpr uint32_t fourcc(char a, char b, char c, char d)
{
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

} // namespace qzsim::drm
