/*
 * Turns a parsed Description into directories, files and symlinks that imitate sysfs below an
 * empty root. buildTree checks the root and hands over to Builder, which lays the fixed
 * directories and then the devices, the links between functions, the [system] entries and the mdev
 * instances. Later steps lean on earlier ones, because they link into device directories or change
 * files found there. For a device, defaults and described attributes are first merged in an
 * AttrMap, and the config header is derived from the merged values before anything is written.
 * Tree does the writing with paths relative to the root, and problems end the build as exceptions.
 */
#include "builder.h"

#include "config_space.h"
#include "failure.h"
#include "fileio.h"
#include "mdev.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

namespace qzsim {
namespace {

// Cuts at each slash, so "a//b" yields an empty middle part while a trailing slash adds nothing.
std::vector<std::string_view> components(std::string_view p)
{
    std::vector<std::string_view> out;
    while (!p.empty()) {
        size_t slash = p.find('/');
        out.push_back(p.substr(0, slash));
        p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    }
    return out;
}

// The shortest relative link text from the link's directory to target, like the kernel writes.
std::string relativeTarget(std::string_view link, std::string_view target)
{
    // Link text is resolved from the directory holding the link, so the link's own name is
    // dropped. This needs a non-empty link path, as pop_back on an empty vector is undefined.
    auto from = components(link);
    from.pop_back();
    auto to = components(target);
    size_t common = 0;
    while (common < from.size() && common < to.size() && from[common] == to[common])
        ++common;
    // A link to an ancestor still ends in the ancestor's name, so its text names the device.
    if (common == to.size() && common > 0)
        --common;
    // One "../" per directory left below the common part. From
    // "devices/pci0000:00/0000:03:00.0/drm/card0/device" to its device, three parts match, the
    // step back makes it two, and the result is "../../../0000:03:00.0".
    std::string out;
    for (size_t i = common; i < from.size(); ++i)
        out += "../";
    for (size_t i = common; i < to.size(); ++i)
        out.append(to[i]).append(i + 1 < to.size() ? "/" : "");
    return out;
}

// Default modes by attribute name, as the drivers register them.
mode_t defaultMode(Area area, std::string_view name)
{
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is the base.
    std::string_view base = name.substr(name.rfind('/') + 1);
    static constexpr std::string_view kWriteOnly[] = {"reset", "create", "remove", "bind", "unbind", "new_id", "remove_id"};
    static constexpr std::string_view kReadWrite[] = {"heads", "sriov_numvfs", "enable", "config"};
    // Tested before the area, so a cfg attribute named "reset" becomes 0200 and not 0644.
    for (auto n : kWriteOnly)
        if (base == n)
            return 0200;
    if (area == Area::Cfg)
        return 0644;
    for (auto n : kReadWrite)
        if (base == n)
            return 0644;
    return 0444;
}

// Writes below one root. Paths passed in are relative to it, and a failed system call throws with
// that relative path in the message.
class Tree {
public:
    explicit Tree(std::string root) : root_(std::move(root)) {}

    void dir(const std::string& rel)
    {
        if (!makeDirs(root_ + "/" + rel))
            throwErrno("mkdir " + rel);
    }
    void file(const std::string& rel, std::string_view content, mode_t mode)
    {
        // Creating the parent here lets callers write files in any order without preparing
        // directories.
        dir(parent(rel));
        std::string p = root_ + "/" + rel;
        // A mode given when a file is created is cut by the umask and has no effect on an existing
        // file, so the chmod sets the exact bits afterwards.
        if (!writeFileAt(AT_FDCWD, p, content, mode) || ::chmod(p.c_str(), mode) != 0)
            throwErrno("write " + rel);
    }
    void link(const std::string& rel, const std::string& targetRel) { rawLink(rel, relativeTarget(rel, targetRel)); }
    // Stores the text unchanged and does not look at the target. A path that is already taken
    // makes symlink fail with EEXIST, so callers that may come twice must ask exists() first.
    void rawLink(const std::string& rel, const std::string& text)
    {
        dir(parent(rel));
        std::string p = root_ + "/" + rel;
        if (::symlink(text.c_str(), p.c_str()) != 0)
            throwErrno("symlink " + rel);
    }
    // lstat does not follow links, so a link whose target is not there yet counts as existing too.
    bool exists(const std::string& rel) const
    {
        struct stat st;
        return ::lstat((root_ + "/" + rel).c_str(), &st) == 0;
    }
    void chmod(const std::string& rel, mode_t mode)
    {
        if (::chmod((root_ + "/" + rel).c_str(), mode) != 0)
            throwErrno("chmod " + rel);
    }

private:
    static std::string parent(const std::string& rel)
    {
        size_t slash = rel.rfind('/');
        return slash == std::string::npos ? std::string() : rel.substr(0, slash);
    }
    std::string root_;
};

// With content the file is written. Without it the entry can only adjust a file that an earlier
// step made, so a mode or failure for an unknown path is reported as a mistake in the description.
void applyDesc(Tree &tree, const std::string &rel, const AttrDesc &desc, std::string_view origin, mode_t fallbackMode)
{
    if (desc.content)
        tree.file(rel, *desc.content, desc.mode.value_or(fallbackMode));
    else if (!tree.exists(rel))
        throw DescriptionError(std::string(origin) + ": mode or failure given for '" + rel + "', which has no value");
    else if (desc.mode)
        tree.chmod(rel, *desc.mode);
    // The rules are parsed before they are stored, so a syntax error stops the build with its
    // origin. They go into a sibling file named with kFailSuffix, in the form formatFaultRules
    // gives them.
    if (!desc.fail.empty()) {
        std::string err;
        auto rules = parseAttrFaults(desc.fail, &err);
        if (!rules)
            throw DescriptionError(std::string(origin) + ": " + rel + ": " + err);
        tree.file(rel + std::string(kFailSuffix), formatFaultRules(*rules), 0644);
    }
}

// digits is a minimum width: 0x1ab with 4 digits gives "0x01ab", and a wider value is not cut.
std::string hexText(unsigned value, int digits)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*x\n", digits, value);
    return buf;
}

// The class code is split into its three bytes: 0x030200 gives bc03, sc02 and i00.
std::string modalias(const Device& d)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X\n", d.vendor, d.device,
                  d.subsystemVendor, d.subsystemDevice, d.classCode >> 16, d.classCode >> 8 & 0xff, d.classCode & 0xff);
    return buf;
}

// strtoul stops at the first non-digit, so "16\n" gives 16. Missing or non-numeric text gives 0.
unsigned leadingNumber(const std::optional<std::string>& text)
{
    return text ? static_cast<unsigned>(std::strtoul(text->c_str(), nullptr, 10)) : 0;
}

using AttrMap = std::map<std::pair<Area, std::string>, AttrDesc>;

// Content the description did not give itself.
void setDefault(AttrMap& m, const std::string& name, std::string content)
{
    // Only missing content is filled in. A mode, failure or absent mark already in the slot stays,
    // so an entry marked absent is still skipped when the files are written.
    auto &desc = m[{Area::Pci, name}];
    if (!desc.content)
        desc.content = std::move(content);
}

// Identity and link files every PCI device has; the description may override or drop each.
AttrMap defaultAttrs(const Device& d, size_t index, size_t vfCount)
{
    AttrMap m;
    auto set = [&](const std::string& name, std::string content) { m[{Area::Pci, name}].content = std::move(content); };
    set("vendor", hexText(d.vendor, 4));
    set("device", hexText(d.device, 4));
    set("subsystem_vendor", hexText(d.subsystemVendor, 4));
    set("subsystem_device", hexText(d.subsystemDevice, 4));
    set("class", hexText(d.classCode, 6));
    set("revision", hexText(d.revision, 2));
    set("irq", std::to_string(32 + index) + "\n");
    set("enable", "1\n");
    set("numa_node", "-1\n");
    set("modalias", modalias(d));
    set("current_link_speed", "8.0 GT/s PCIe\n");
    set("max_link_speed", "16.0 GT/s PCIe\n");
    set("current_link_width", "8\n");
    set("max_link_width", "16\n");
    // Only functions that described virtual functions point to get the SR-IOV files.
    if (vfCount) {
        set("sriov_numvfs", std::to_string(vfCount) + "\n");
        set("sriov_totalvfs", std::to_string(vfCount) + "\n");
    }
    // Merged field by field: an entry that gives just a mode for "vendor" keeps the default text,
    // and one that gives just content keeps the default mode.
    for (const auto &[key, desc] : d.attrs) {
        auto& slot = m[key];
        if (desc.content)
            slot.content = desc.content;
        if (desc.mode)
            slot.mode = desc.mode;
        if (!desc.fail.empty())
            slot.fail = desc.fail;
        slot.absent = desc.absent;
    }
    // Every mediated-device type directory gets the kernel's create node.
    std::set<std::string> types;
    // Several keys share one type directory, and the set reduces them to one. Gathering the names
    // first also keeps the loop from walking over entries that setDefault adds to the same map.
    for (const auto &[key, desc] : m)
        if (key.first == Area::Pci && key.second.starts_with("mdev_supported_types/"))
            types.insert(key.second.substr(0, key.second.rfind('/')));
    for (const auto& t : types) {
        setDefault(m, t + "/create", "");
        setDefault(m, t + "/device_api", "vfio-pci\n");
    }
    return m;
}

// Keeps a reference to the description, which must outlive the builder.
class Builder {
public:
    Builder(const Description& desc, const std::string& root) : desc_(desc), tree_(root), root_(root) {}

    void run()
    {
        tree_.dir("bus/pci/devices");
        tree_.dir("bus/pci/drivers");
        tree_.dir("module");
        tree_.dir("class/drm");
        tree_.dir("dev/char");
        if (desc_.system.tracefs)
            tree_.dir("kernel/tracing");
        // The devices are finished before functions() runs, so a virtual function may be described
        // ahead of its physical one.
        for (size_t i = 0; i < desc_.devices.size(); ++i)
            device(desc_.devices[i], i);
        functions();
        system();
        instances();
    }

private:
    // Compares text exactly, which works because parseBdf writes bus ids in one normal form. The
    // pointer refers into the description; null means no such device.
    const Device* find(const std::string& bdf) const
    {
        for (const auto& d : desc_.devices)
            if (d.bdf == bdf)
                return &d;
        return nullptr;
    }

    size_t vfCount(const Device& pf) const
    {
        size_t n = 0;
        for (const auto& d : desc_.devices)
            n += d.physfn == pf.bdf;
        return n;
    }

    void device(const Device& d, size_t index)
    {
        const std::string dir = deviceDir(d);
        AttrMap attrs = defaultAttrs(d, index, vfCount(d));
        LinkInfo link;
        // Reads an attribute as it will appear in the tree, with an absent one counted as missing.
        // Overriding current_link_width therefore changes the link data passed to buildConfigSpace
        // as well.
        auto text = [&](const char* name) -> std::optional<std::string> {
            auto it = attrs.find({Area::Pci, name});
            return it == attrs.end() || it->second.absent ? std::nullopt : it->second.content;
        };
        link.curSpeed = linkSpeedCode(text("current_link_speed").value_or(""));
        link.maxSpeed = linkSpeedCode(text("max_link_speed").value_or(""));
        link.curWidth = leadingNumber(text("current_link_width"));
        link.maxWidth = leadingNumber(text("max_link_width"));
        BarLayout bars;
        // The index spaces the ranges apart: device 1 gets BAR0 at 0x82000000 and BAR2 at
        // 0x4010000000, clear of device 0. Virtual functions keep the zero layout.
        if (d.physfn.empty()) {
            bars = {0x80000000ULL + index * 0x2000000ULL, 0x1000000, 0x4000000000ULL + index * 0x10000000ULL, 0x10000000};
        }
        // Generated last because it depends on the merged link values. A described "config" or
        // "resource" replaces the generated content as a whole.
        setDefault(attrs, "config", buildConfigSpace(d, link, bars));
        setDefault(attrs, "resource", buildResourceText(bars));

        tree_.dir(dir);
        for (const auto &[key, desc] : attrs)
            if (!desc.absent)
                applyDesc(tree_, dir + "/" + deviceAttrPath(d, key.first, key.second), desc, d.origin,
                          defaultMode(key.first, key.second));
        // The real directory lives under devices/, and the bus view is a link to it, as in sysfs.
        tree_.link("bus/pci/devices/" + d.bdf, dir);
        if (!d.driver.empty())
            driver(d, dir);
        if (!d.drmCard.empty())
            drm(d, dir);
        if (hasMdevTypes(attrs))
            tree_.link("class/mdev_bus/" + d.bdf, dir);
    }

    static bool hasMdevTypes(const AttrMap& attrs)
    {
        for (const auto &[key, desc] : attrs)
            if (key.second.starts_with("mdev_supported_types/"))
                return true;
        return false;
    }

    void driver(const Device& d, const std::string& dir)
    {
        const std::string drv = "bus/pci/drivers/" + d.driver;
        // The kernel lists modules with underscores, so driver "vfio-pci" belongs to module
        // "vfio_pci".
        std::string module = d.driver;
        for (auto& c : module)
            if (c == '-')
                c = '_';
        // Devices can share a driver. Without this test the second one would try to create the
        // module link again and fail.
        if (!tree_.exists(drv)) {
            for (const char* node : {"bind", "unbind", "new_id", "remove_id", "uevent"})
                tree_.file(drv + "/" + node, "", 0200);
            tree_.link(drv + "/module", "module/" + module);
            tree_.dir("module/" + module);
        }
        if (!d.driverVersion.empty()) {
            const std::string version = "module/" + module + "/version";
            auto existing = readFileAt(AT_FDCWD, root() + "/" + version);
            // The file already ends in a newline, so the comparison adds one. Devices sharing a
            // driver must agree on its version.
            if (existing && *existing != d.driverVersion + "\n")
                throw DescriptionError(d.origin + ": driver " + d.driver + " already has version " + *existing);
            tree_.file(version, d.driverVersion + "\n", 0444);
        }
        tree_.link(drv + "/" + d.bdf, dir);
        tree_.link(dir + "/driver", drv);
    }

    void drm(const Device& d, const std::string& dir)
    {
        unsigned minor = 0;
        if (std::sscanf(d.drmCard.c_str(), "card%u", &minor) != 1)
            throw DescriptionError(d.origin + ": drm_card must be cardN");
        const std::string card = dir + "/drm/" + d.drmCard;
        node(card, d.drmCard, minor, dir);
        if (d.drm.render != "none") {
            // The default pairs card0 with renderD128 and card1 with renderD129. An explicit
            // "renderD130" overwrites rminor through sscanf, so the node's name and its minor
            // number change together.
            unsigned rminor = 128 + minor;
            if (!d.drm.render.empty() && std::sscanf(d.drm.render.c_str(), "renderD%u", &rminor) != 1)
                throw DescriptionError(d.origin + ": drm_render must be renderDN or none");
            std::string render = "renderD" + std::to_string(rminor);
            node(dir + "/drm/" + render, render, rminor, dir);
        }
        // What libdrm reads to name the bus and the slot of a node's device.
        setDefaultFile(dir + "/uevent", "DRIVER=" + d.driver + "\nPCI_CLASS=" + hexDigits(d.classCode) +
                                            "\nPCI_ID=" + hexDigits(d.vendor, 4) + ":" + hexDigits(d.device, 4) +
                                            "\nPCI_SUBSYS_ID=" + hexDigits(d.subsystemVendor, 4) + ":" +
                                            hexDigits(d.subsystemDevice, 4) + "\nPCI_SLOT_NAME=" + d.bdf + "\n");
        if (!tree_.exists(dir + "/subsystem"))
            tree_.link(dir + "/subsystem", "bus/pci");
        // Only the exact status "connected" gives "enabled" and "On"; any other text gives
        // "disabled" and "Off". Connector "DP-1" on card0 appears as "card0-DP-1".
        for (const auto& [name, status] : d.connectors) {
            const std::string connName = d.drmCard + "-" + name;
            const std::string conn = card + "/" + connName;
            tree_.file(conn + "/status", status + "\n", 0644);
            tree_.file(conn + "/enabled", status == "connected" ? "enabled\n" : "disabled\n", 0444);
            tree_.file(conn + "/dpms", status == "connected" ? "On\n" : "Off\n", 0444);
            tree_.link("class/drm/" + connName, conn);
        }
    }

    // A DRM minor: its class entry, its dev_t link and the files udev and libdrm read.
    void node(const std::string &path, const std::string &name, unsigned minor, const std::string &deviceDir)
    {
        // 226 is the DRM major number on Linux. The same "major:minor" text is the content of the
        // dev file and the name of the dev/char link.
        const std::string dev = "226:" + std::to_string(minor);
        tree_.file(path + "/dev", dev + "\n", 0444);
        tree_.file(path + "/uevent", "MAJOR=226\nMINOR=" + std::to_string(minor) + "\nDEVNAME=dri/" + name + "\n",
                   0644);
        tree_.link(path + "/device", deviceDir);
        tree_.link(path + "/subsystem", "class/drm");
        tree_.link("class/drm/" + name, path);
        tree_.link("dev/char/" + dev, path);
    }

    // Attributes from the description are written before drm() runs, so a described uevent is
    // found here and kept.
    void setDefaultFile(const std::string &path, const std::string &content)
    {
        if (!tree_.exists(path))
            tree_.file(path, content, 0644);
    }

    // Width 0 means no padding: class 0x030000 prints as "30000", while 0xab with width 4 prints
    // as "00AB".
    static std::string hexDigits(unsigned v, int width = 0)
    {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%0*X", width, v);
        return buf;
    }

    // physfn/virtfnN between virtual and physical functions.
    void functions()
    {
        // Indices already used, kept per physical function, so two of them can both have a
        // virtfn0.
        std::map<std::string, std::set<int>> used;
        for (const auto& d : desc_.devices) {
            if (d.physfn.empty())
                continue;
            const Device* pf = find(d.physfn);
            if (!pf)
                throw DescriptionError(d.origin + ": physical function " + d.physfn + " is not described");
            auto& taken = used[pf->bdf];
            // A negative index asks for the lowest free one, handed out in description order. If
            // an automatic function takes 0 first, a later explicit vf_index of 0 is refused
            // below.
            int n = d.vfIndex;
            if (n < 0)
                for (n = 0; taken.contains(n); ++n) {
                }
            if (!taken.insert(n).second)
                throw DescriptionError(d.origin + ": virtfn" + std::to_string(n) + " of " + pf->bdf + " is taken");
            tree_.link(deviceDir(d) + "/physfn", deviceDir(*pf));
            tree_.link(deviceDir(*pf) + "/virtfn" + std::to_string(n), deviceDir(d));
        }
    }

    void system()
    {
        const System& s = desc_.system;
        for (const auto& [name, version] : s.modules) {
            tree_.file("module/" + name + "/initstate", "live\n", 0444);
            if (!version.empty())
                tree_.file("module/" + name + "/version", version + "\n", 0444);
        }
        if (s.mdevBus) {
            tree_.dir("bus/mdev/devices");
            tree_.dir("bus/mdev/drivers");
        }
        for (const auto& d : s.dirs)
            tree_.dir(d);
        // The text is stored as described and not made relative, unlike links between devices.
        for (const auto& [path, target] : s.links)
            tree_.rawLink(path, target);
        for (const auto &[path, desc] : s.files)
            applyDesc(tree_, path, desc, "[system]", 0444);
    }

    // Pre-made vGPU instances, built by the same code as the kernel's reaction to `create`.
    void instances()
    {
        if (desc_.mdevs.empty())
            return;
        UniqueFd rootFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!rootFd)
            throwErrno("open " + root_);
        for (const auto &m : desc_.mdevs) {
            const Device *vf = find(m.parent);
            if (!vf)
                throw DescriptionError(m.origin + ": parent " + m.parent + " is not described");
            const std::string vfRel = deviceDir(*vf);
            // create returns an errno value, with 0 for success. It runs before the described
            // attributes, which then override or remove what it made.
            if (int err = mdev::create(rootFd.get(), vfRel, m.type, m.uuid))
                throw DescriptionError(m.origin + ": mdev " + m.uuid + " of type " + m.type + ": " +
                                       std::strerror(err));
            std::string id = m.uuid;
            // The overrides go to a directory named by the lower-case uuid. The cast is needed
            // because tolower is undefined for negative char values.
            for (auto &c : id)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const std::string inst = vfRel + "/" + id;
            const std::string hw = "krt410d_hwmon";
            for (const auto &[key, desc] : m.attrs) {
                const std::string rel = inst + "/" + (key.first == Area::Hwmon ? hw + "/" : "") + key.second;
                if (desc.absent) {
                    // A file that was never there already satisfies "absent", so ENOENT is no
                    // error.
                    if (::unlink((root_ + "/" + rel).c_str()) != 0 && errno != ENOENT)
                        throwErrno("unlink " + rel);
                    continue;
                }
                applyDesc(tree_, rel, desc, m.origin, 0444);
            }
            if (m.busy)
                tree_.file(inst + "/" + std::string(mdev::kBusyMarker), "", 0644);
        }
    }

    const std::string& root() const { return root_; }

    const Description& desc_;
    Tree tree_;
    // Kept beside tree_ for the calls that Tree does not wrap: opening the root, reading a version
    // file and unlinking.
    std::string root_;
};

} // namespace

std::string deviceDir(const Device& dev)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "devices/pci%04x:00/", dev.domain);
    return buf + dev.bdf;
}

// A non-empty root is refused so that old files cannot mix with the new tree. If the build throws
// midway, what was written so far stays on disk.
void buildTree(const Description& desc, const std::string& root)
{
    std::error_code ec;
    if (std::filesystem::exists(root, ec) && !std::filesystem::is_empty(root, ec))
        throw std::runtime_error(root + ": not empty");
    if (!makeDirs(root))
        throwErrno("mkdir " + root);
    Builder(desc, root).run();
}

} // namespace qzsim
