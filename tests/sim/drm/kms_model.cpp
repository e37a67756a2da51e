/*
 * Turns the description of each device that has a DRM card into a Card, with its CRTCs, planes,
 * encoders, connectors, properties and framebuffers cross-linked by id. One counter numbers all
 * objects of a card, so the order of the steps in buildCard decides the ids and must not change on
 * one side only. Links that need a later id, such as a plane's framebuffer, are filled in once
 * that object exists. Names and modes are parsed from text, and a bad card, render node or
 * connector name throws DescriptionError. The path helpers at the end place a card's files below
 * the state directory.
 */
#include "kms_model.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace qzsim::drm {
namespace {

// The position is the type number: "HDMI-A" is entry 11. encoderType switches on the same numbers,
// so entries must not be moved.
constexpr const char *kConnectorTypes[] = {"Unknown", "VGA",       "DVI-I", "DVI-D", "DVI-A",     "Composite", "SVIDEO",
                                           "LVDS",    "Component", "DIN",   "DP",    "HDMI-A",    "HDMI-B",    "TV",
                                           "eDP",     "Virtual",   "DSI",   "DPI",   "Writeback", "SPI",       "USB"};

// The encoder type a connector type comes with (DAC, TMDS, LVDS, TV DAC, virtual, DSI, DPI, none).
uint32_t encoderType(uint32_t connectorType)
{
    switch (connectorType) {
    case 1:
        return 1;
    case 2:
    case 3:
    case 4:
    case 10:
    case 11:
    case 12:
        return 2;
    case 7:
    case 14:
        return 3;
    case 5:
    case 6:
    case 8:
    case 9:
    case 13:
        return 4;
    case 15:
        return 5;
    case 16:
        return 6;
    case 17:
        return 8;
    // Unknown, writeback, SPI and USB connectors end up here.
    default:
        return 0;
    }
}

std::vector<Mode> parseModes(const std::string &text)
{
    std::vector<Mode> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        Mode m;
        // The refresh rate is optional: "1280x720" matches two fields and keeps the default of 60,
        // "1280x720@75" matches three. A word without both sizes is skipped silently.
        if (std::sscanf(w.c_str(), "%ux%u@%u", &m.width, &m.height, &m.refresh) < 2)
            continue;
        out.push_back(m);
    }
    return out;
}

} // namespace

bool parseConnectorName(const std::string &name, uint32_t &type, uint32_t &index)
{
    // Splits at the last dash because type names contain dashes themselves: "HDMI-A-1" becomes
    // "HDMI-A" and "1".
    size_t dash = name.rfind('-');
    if (dash == std::string::npos || dash + 1 >= name.size())
        return false;
    std::string kind = name.substr(0, dash);
    unsigned idx = 0;
    int n = 0;
    // %n gives the number of characters read, so trailing text is refused: for "DP-1x" one
    // character is read but two follow the dash.
    if (std::sscanf(name.c_str() + dash + 1, "%u%n", &idx, &n) != 1 || dash + 1 + n != name.size())
        return false;
    for (uint32_t t = 0; t < std::size(kConnectorTypes); ++t) {
        if (kind == kConnectorTypes[t]) {
            type = t;
            index = idx;
            return true;
        }
    }
    return false;
}

const Framebuffer *Card::fb(uint32_t id) const
{
    // Ids start at 1, so looking up 0, the value for no framebuffer, gives nullptr. The pointer
    // leads into the vector and holds only while that is unchanged.
    for (const auto &f : framebuffers)
        if (f.id == id)
            return &f;
    return nullptr;
}

const Crtc *Card::crtc(uint32_t id) const
{
    for (const auto &c : crtcs)
        if (c.id == id)
            return &c;
    return nullptr;
}

Card buildCard(const Device &dev)
{
    Card card;
    card.name = dev.drmCard;
    if (std::sscanf(dev.drmCard.c_str(), "card%u", &card.minor) != 1)
        throw DescriptionError(dev.origin + ": drm_card must be cardN");
    card.bdf = dev.bdf;
    card.caps = dev.drm.caps;
    card.vblankUs = dev.drm.vblankUs;
    // "none" leaves renderMinor at -1. An empty setting takes the usual number, 128 above the
    // card's: card1 gets renderD129.
    if (dev.drm.render != "none") {
        unsigned r = 128 + card.minor;
        if (!dev.drm.render.empty() && std::sscanf(dev.drm.render.c_str(), "renderD%u", &r) != 1)
            throw DescriptionError(dev.origin + ": drm_render must be renderDN or none");
        card.renderMinor = static_cast<int>(r);
    }
    // With one CRTC, one connector and no described planes the ids are: CRTC 1, primary plane 2,
    // encoder 3, connector 4, properties and blob 5 to 9, framebuffers from 10.
    uint32_t next = 1;
    // At least one CRTC per output, whatever number is described, since output i drives CRTC i
    // below.
    size_t nCrtcs = std::max<size_t>({size_t(dev.drm.crtcs), dev.drm.outputs.size(), size_t(1)});
    for (unsigned i = 0; i < nCrtcs; ++i)
        card.crtcs.push_back({next++, i, 0, 0, 0, std::nullopt});
    // Described planes come first, so a walk meets them before the primary plane of their CRTC.
    for (const auto &p : dev.drm.planes) {
        // A plane follows its connector to the CRTC of the output with that connector; without a
        // match it stays on CRTC 0.
        unsigned crtc = 0;
        for (size_t i = 0; i < dev.drm.outputs.size(); ++i)
            if (dev.drm.outputs[i].connector == p.connector)
                crtc = static_cast<unsigned>(i);
        int type = p.type == "overlay" ? 0 : p.type == "cursor" ? 2 : -1;
        card.planes.push_back({next++, crtc, type, p.fb, 0});
    }
    for (unsigned i = 0; i < nCrtcs; ++i)
        card.planes.push_back({next++, i, 1, "", 0});
    // One encoder per connector, paired by position. They are numbered in a loop of their own,
    // ahead of all connectors; the type is set when the connector is parsed.
    for (size_t i = 0; i < dev.connectors.size(); ++i)
        card.encoders.push_back({next++, 0, 0});
    for (size_t i = 0; i < dev.connectors.size(); ++i) {
        const auto &[name, status] = dev.connectors[i];
        Connector c;
        c.id = next++;
        c.name = name;
        if (!parseConnectorName(name, c.type, c.typeIndex))
            throw DescriptionError(dev.origin + ": connector '" + name + "' is not TYPE-N");
        c.connected = status == "connected";
        c.encoder = card.encoders[i].id;
        card.encoders[i].type = encoderType(c.type);
        if (auto m = dev.drm.modes.find(name); m != dev.drm.modes.end())
            c.modes = parseModes(m->second);
        card.connectors.push_back(std::move(c));
    }
    card.props.edid = next++;
    card.props.dpms = next++;
    card.props.type = next++;
    card.props.inFormats = next++;
    card.props.inFormatsBlob = next++;
    for (const auto &f : dev.drm.framebuffers) {
        Framebuffer fb;
        fb.id = next++;
        fb.name = f.name;
        fb.source = f.source;
        // Any format other than AR24 is treated as XR24.
        fb.fourcc = f.format == "AR24" ? fourcc('A', 'R', '2', '4') : fourcc('X', 'R', '2', '4');
        fb.geometry = frameGeometry(f.width, f.height, f.tiled);
        card.framebuffers.push_back(std::move(fb));
    }
    // Only possible now that framebuffers have ids. Primary planes have an empty name and keep 0,
    // so they show their CRTC's framebuffer.
    for (auto &p : card.planes)
        for (const auto &f : card.framebuffers)
            if (!p.fbName.empty() && f.name == p.fbName)
                p.fb = f.id;
    for (size_t i = 0; i < dev.drm.outputs.size(); ++i) {
        const auto &out = dev.drm.outputs[i];
        const auto &f = *std::find_if(card.framebuffers.begin(), card.framebuffers.end(),
                                      [&](const Framebuffer &x) { return x.name == out.fb; });
        Crtc &crtc = card.crtcs[i];
        crtc.fb = f.id;
        crtc.x = out.x;
        crtc.y = out.y;
        // A width or height of 0 means the framebuffer's own: a 1920x1080 framebuffer with no size
        // given yields a 1920x1080 mode.
        crtc.mode =
            Mode{out.width ? out.width : f.geometry.width, out.height ? out.height : f.geometry.height, out.refresh};
        for (size_t k = 0; k < card.connectors.size(); ++k) {
            Connector &c = card.connectors[k];
            if (c.name != out.connector)
                continue;
            c.crtc = crtc.id;
            card.encoders[k].crtc = crtc.id;
            auto same = [&](const Mode &m) {
                return m.width == crtc.mode->width && m.height == crtc.mode->height && m.refresh == crtc.mode->refresh;
            };
            // The active mode must be among the connector's modes. If it is missing it goes first;
            // if it is there, the order stays as described.
            if (std::none_of(c.modes.begin(), c.modes.end(), same))
                c.modes.insert(c.modes.begin(), *crtc.mode);
        }
    }
    // Runs after the outputs, so the fallback mode goes only to connected connectors that still
    // have none. A disconnected one loses its modes, also one added just above.
    for (auto &c : card.connectors)
        if (c.connected && c.modes.empty())
            c.modes.push_back(Mode{1920, 1080, 60});
        else if (!c.connected)
            c.modes.clear();
    return card;
}

std::vector<Card> buildCards(const Description &desc)
{
    std::vector<Card> out;
    // Devices without a card name are left out, so positions here need not match those in the
    // description.
    for (const auto &d : desc.devices)
        if (!d.drmCard.empty())
            out.push_back(buildCard(d));
    return out;
}

std::string drmStateDir(const std::string &state)
{
    return state + "/drm";
}

std::string fbFile(const std::string &state, const Card &card, const Framebuffer &fb)
{
    // For state "/run/s", card0 and a framebuffer named "main" this gives
    // "/run/s/drm/card0/fb.main". Framebuffers of one card with the same name would share a file.
    return drmStateDir(state) + "/" + card.name + "/fb." + fb.name;
}

std::string scanoutFile(const std::string &state, const Card &card)
{
    return drmStateDir(state) + "/" + card.name + "/scanout";
}

} // namespace qzsim::drm
