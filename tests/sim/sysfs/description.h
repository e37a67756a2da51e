// Board descriptions: the data a simulated machine is built from (format in ../README.md).
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qzsim {

struct DescriptionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where an attribute of a device lives.
enum class Area { Pci, Hwmon, Cfg };

struct AttrDesc {
    std::optional<std::string> content;  // exact file bytes
    std::optional<mode_t> mode;
    std::string fail;                    // sidecar text, empty for none
    bool absent = false;                 // drop a default attribute
};

enum class CapsLayout { Pcie, NoPcie, Loop, None };

// A framebuffer of the simulated DRM device: size, memory layout and where its pixels come from.
struct DrmFramebuffer {
    std::string name;
    unsigned width = 0, height = 0;
    std::string format = "XR24"; // XR24 or AR24 (both 32 bpp)
    bool tiled = false;
    std::string source = "pattern"; // pattern | solid:0xAARRGGBB | ppm:/absolute/path
    std::string origin;
};

// A lit output: a CRTC with a primary plane scanning out a framebuffer on a connector.
struct DrmOutput {
    std::string connector, fb;
    int x = 0, y = 0;                             // position of the CRTC in the framebuffer
    unsigned width = 0, height = 0, refresh = 60; // its mode (0: the framebuffer's size)
    std::string origin;
};

// A plane besides the primary ones: overlay, cursor or one without a "type" property, on the CRTC
// of an output, showing a framebuffer (none named: the CRTC's).
struct DrmPlane {
    std::string name, type, connector, fb;
    std::string origin;
};

struct DrmDevice {
    std::string render;           // renderDN node ("" for renderD(128+N), "none" for no node)
    std::string caps = "3:1 7:2"; // capability list of the private caps command, "type:value ..."
    unsigned vblankUs = 16667;    // vertical-blank period; 0: no vertical blank ever comes
    unsigned crtcs = 0;           // CRTCs in all (0: as many as outputs, at least one)
    std::vector<DrmFramebuffer> framebuffers;
    std::vector<DrmOutput> outputs;
    std::vector<DrmPlane> planes;
    std::map<std::string, std::string> modes; // connector -> "WxH@R ..." it offers
};

struct Device {
    std::string bdf;  // normalised "dddd:bb:ss.f"
    unsigned domain = 0, bus = 0, slot = 0, function = 0;
    unsigned vendor = 0, device = 0, subsystemVendor = 0, subsystemDevice = 0;
    bool subsystemVendorSet = false;
    unsigned classCode = 0x030000, revision = 0x01;
    std::string driver, driverVersion;
    std::string hwmonDir = "krt410d_hwmon", cfgDir = "krt410d_cfg";
    std::string physfn;  // bdf of the physical function of a virtual function
    int vfIndex = -1;
    std::string drmCard;
    std::vector<std::pair<std::string, std::string>> connectors;  // name, status
    DrmDevice drm;
    CapsLayout caps = CapsLayout::Pcie;
    unsigned portType = 0;
    std::vector<std::pair<unsigned, std::string>> configPokes;  // offset, bytes
    std::map<std::pair<Area, std::string>, AttrDesc> attrs;
    std::string origin;  // "file:line" of the section, for messages
};

struct System {
    std::map<std::string, AttrDesc> files; // path below the tree root
    std::vector<std::string> dirs;
    std::map<std::string, std::string> links;     // path -> target
    std::map<std::string, std::string> modules;   // name -> version (may be empty)
    std::map<std::string, std::string> etcFiles;  // name below /etc -> content
    std::map<std::string, std::string> procFiles; // name in the private /proc view -> content
    std::map<std::string, std::string> devFiles;  // plain file below /dev -> content
    std::map<std::string, std::string> usrLibFiles; // path below /usr/lib -> host file copied there
    bool mdevBus = false;
    bool tracefs = true; // real tracefs on /sys/kernel/tracing
};

// A pre-made vGPU instance ([mdev UUID]); built like the kernel builds one on a write to `create`.
struct MdevInstance {
    std::string uuid;   // as written in the section header
    std::string parent; // bdf of the virtual function
    std::string type;   // directory below the parent's mdev_supported_types
    bool busy = false;  // its remove answers EBUSY
    // Hwmon: below the instance's monitoring directory; Pci: below the instance directory.
    std::map<std::pair<Area, std::string>, AttrDesc> attrs;
    std::string origin;
};

// One "key = value" line as written.
struct RawEntry {
    std::string key, value, origin;
};

struct Description {
    std::vector<Device> devices;
    std::vector<MdevInstance> mdevs;
    System system;
    std::map<std::string, std::vector<RawEntry>> templates;
};

// Loads description files in order; a directory contributes its *.board files in name order.
// Templates of earlier files are visible to later ones.
Description loadDescriptions(const std::vector<std::string>& paths);
// Parses one text into the description (origin names it in messages).
void parseDescription(std::string_view text, std::string_view origin, Description& into);

// "3:0.0" or "0000:03:00.0" -> fields; false for anything else.
bool parseBdf(std::string_view text, Device& dev);
std::string deviceAttrPath(const Device& dev, Area area, const std::string& name);

} // namespace qzsim
