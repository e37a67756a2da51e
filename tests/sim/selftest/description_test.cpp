// Board descriptions and the tree built from them, without a simulation around (no root needed).
#include "builder.h"
#include "description.h"
#include "fault_rules.h"
#include "fileio.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

using qzsim::Description;
using qzsim::DescriptionError;

namespace {

// The name "test.board" is what the expected error messages start with. A DescriptionError passes
// through to the caller, which the refusal tests rely on.
Description parse(std::string_view text)
{
    Description d;
    qzsim::parseDescription(text, "test.board", d);
    return d;
}

// Gives each test its own temporary directory, builds the tree in a subdirectory of it and reads
// back files, links and modes by paths relative to the tree's root.
class BuiltTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qzsim-desc-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        // Only base_ exists at this point; the tree's own directory is left for buildTree to make.
        root_ = base_ + "/tree";
    }
    void TearDown() override { qzsim::removeTree(base_); }

    void build(std::string_view text) { qzsim::buildTree(parse(text), root_); }
    std::string file(const std::string& rel) const
    {
        // A missing file reads as "<missing>", which keeps it apart from an existing but empty one
        // and lets tests assert absence with a plain comparison.
        return qzsim::readFileAt(AT_FDCWD, root_ + "/" + rel).value_or("<missing>");
    }
    std::string link(const std::string& rel) const
    {
        char buf[PATH_MAX];
        ssize_t n = ::readlink((root_ + "/" + rel).c_str(), buf, sizeof buf);
        // readlink does not terminate the buffer, so the string is made from the returned length.
        return n < 0 ? "<missing>" : std::string(buf, static_cast<size_t>(n));
    }
    mode_t mode(const std::string& rel) const
    {
        // lstat looks at the entry itself rather than a link's target. The mask drops the file
        // type, and 0 stands for a missing entry, so a mode check also proves that the path
        // exists.
        struct stat st {};
        return ::lstat((root_ + "/" + rel).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    std::string base_, root_;
};

TEST(Description, ErrorsNameFileAndLine)
{
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"key = 1\n", "test.board:1: key outside a section"},
        {"[device 0000:03:00.0]\nvendr = 1\n", "test.board:2: unknown device key 'vendr'"},
        {"[device 03:00]\n", "test.board:1: bad bus id '03:00'"},
        {"[device 0000:03:00.0]\ndevice = 0x12345\n", "test.board:2: 'device' needs a number up to 65535"},
        {"[device 0000:03:00.0]\n[device 3:0.0]\n", "test.board:2: device 0000:03:00.0 is already described"},
        {"[device 0000:03:00.0]\nfrom = nothing\n", "test.board:2: unknown template 'nothing'"},
        {"[device 0000:03:00.0]\nmode hwmon.reset = 9\n", "test.board:2: bad mode '9'"},
        {"[device 0000:03:00.0]\nhwmon.../x = 1\n", "test.board:2: bad attribute path"},
        {"[device 0000:03:00.0]\nhwmon.x.@fail = 1\n", "test.board:2: bad attribute path"},
        {"[device 0000:03:00.0]\nmdev.krt = 1\n", "test.board:2: mdev keys are mdev.<type>.<file>"},
        {"[device 0000:03:00.0]\nhwmon.serial = \"abc\n", "test.board:2: unterminated quoted value"},
        {"[system]\nfile.a = 1\nmode module.x = 1\n", "test.board:3: modifiers apply to file.<path> keys only"},
        {"[board]\n", "test.board:1: unknown section [board]"},
        {"[system]\nusrlib.x/y.so = build/y.so\n", "test.board:2: 'usrlib.x/y.so' needs the absolute path"},
        {"[system]\nusrlib.../y.so = /y.so\n", "test.board:2: bad path in 'usrlib.../y.so'"},
        {"[system]\nproc.a/b = 1\n", "test.board:2: bad name in 'proc.a/b'"},
    };
    for (const auto& c : cases) {
        try {
            parse(c.text);
            // Reached only when parse() accepted the text. ADD_FAILURE does not throw, so the
            // remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const DescriptionError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(Description, TemplatesAreOverriddenByTheDevice)
{
    // "from = t" comes after the device's own serial on purpose: the device's value must win
    // whatever the order of the lines, so the result is B and not the template's A.
    auto d = parse("[template t]\nvendor = 0x10ee\ndevice = 0x2200\nhwmon.serial = A\n"
                   "[device 0000:03:00.0]\nhwmon.serial = B\nfrom = t\n");
    ASSERT_EQ(d.devices.size(), 1u);
    const auto& dev = d.devices[0];
    EXPECT_EQ(dev.vendor, 0x10eeu);
    EXPECT_EQ(dev.subsystemVendor, 0x10eeu);  // follows the vendor unless given
    EXPECT_EQ(dev.device, 0x2200u);
    // An unquoted value gets a newline appended, as sysfs files have; a quoted one is taken as
    // written, which the BuiltTree tests check.
    EXPECT_EQ(dev.attrs.at({qzsim::Area::Hwmon, "serial"}).content, "B\n");
}

TEST_F(BuiltTree, DeviceFilesLinksAndModes)
{
    build("[device 0000:03:00.0]\ndevice = 0x5500\nsubsystem_device = 0x5501\ndriver = krt410\n"
          "driver_version = 1.8.2\nhwmon_dir = krt410_hwmon\nhwmon.reset = 1\nhwmon.uuid = \"a\\0b\"\n"
          "hwmon.heads = 2\ncfg.codec_sched_policy = 0\nmode hwmon.uuid = 0200\nfail hwmon.heads = write:EINVAL\n"
          "absent attr.max_link_speed =\nattr.resource = \"0x0 0x0 0x0\\n\"\n");
    const std::string dev = "devices/pci0000:00/0000:03:00.0";
    EXPECT_EQ(file(dev + "/vendor"), "0x1fe0\n");
    EXPECT_EQ(file(dev + "/subsystem_vendor"), "0x1fe0\n");
    EXPECT_EQ(file(dev + "/class"), "0x030000\n");
    EXPECT_EQ(file(dev + "/config").size(), 256u);
    EXPECT_EQ(file(dev + "/krt410_hwmon/uuid"), std::string("a\0b", 3));
    EXPECT_EQ(file(dev + "/krt410_hwmon/heads.@fail"), "write:EINVAL\n");
    EXPECT_EQ(file(dev + "/max_link_speed"), "<missing>");
    EXPECT_EQ(file(dev + "/resource"), "0x0 0x0 0x0\n");  // a given value wins over the generated one
    EXPECT_EQ(mode(dev + "/krt410_hwmon/reset"), 0200u);
    EXPECT_EQ(mode(dev + "/krt410_hwmon/heads"), 0644u);
    EXPECT_EQ(mode(dev + "/krt410_hwmon/uuid"), 0200u);
    EXPECT_EQ(mode(dev + "/krt410d_cfg/codec_sched_policy"), 0644u);
    EXPECT_EQ(link("bus/pci/devices/0000:03:00.0"), "../../../" + dev);
    EXPECT_EQ(link(dev + "/driver"), "../../../bus/pci/drivers/krt410");
    EXPECT_EQ(link("bus/pci/drivers/krt410/0000:03:00.0"), "../../../../" + dev);
    EXPECT_EQ(link("bus/pci/drivers/krt410/module"), "../../../../module/krt410");
    EXPECT_EQ(file("module/krt410/version"), "1.8.2\n");
}

TEST_F(BuiltTree, VirtualFunctionsAndMediatedTypes)
{
    // Function .2 is described first and claims index 1; .1 gives no index and gets the free 0.
    // Hence virtfn0 leads to .1 and virtfn1 to .2, whatever the order of the sections.
    build("[device 0000:06:00.0]\ndriver = krt410d_virt\n"
          "[device 0000:06:00.2]\nphysfn = 0000:06:00.0\nvf_index = 1\n"
          "[device 0000:06:00.1]\nphysfn = 0000:06:00.0\nmdev.krt410d-1.available_instances = 4\n"
          "[system]\nmodule.krt410d_virt = 2.1.0\nmdev_bus = on\n");
    const std::string pf = "devices/pci0000:00/0000:06:00.0", vf = "devices/pci0000:00/0000:06:00.1";
    EXPECT_EQ(link(pf + "/virtfn0"), "../0000:06:00.1");
    EXPECT_EQ(link(pf + "/virtfn1"), "../0000:06:00.2");
    EXPECT_EQ(link(vf + "/physfn"), "../0000:06:00.0");
    EXPECT_EQ(file(pf + "/sriov_numvfs"), "2\n");
    EXPECT_EQ(mode(vf + "/mdev_supported_types/krt410d-1/create"), 0200u);
    EXPECT_EQ(link("class/mdev_bus/0000:06:00.1"), "../../" + vf);
    EXPECT_EQ(mode("bus/mdev/devices"), 0755u);
    // This version comes from the [system] section, as the device names a driver but no
    // driver_version.
    EXPECT_EQ(file("module/krt410d_virt/version"), "2.1.0\n");
}

TEST_F(BuiltTree, DrmCardAndConnectors)
{
    build("[device 0000:03:00.0]\ndrm_card = card1\nconnector.HDMI-A-1 = connected\nconnector.DP-1 = disconnected\n");
    EXPECT_EQ(link("class/drm/card1"), "../../devices/pci0000:00/0000:03:00.0/drm/card1");
    EXPECT_EQ(link("class/drm/card1-DP-1"), "../../devices/pci0000:00/0000:03:00.0/drm/card1/card1-DP-1");
    EXPECT_EQ(file("devices/pci0000:00/0000:03:00.0/drm/card1/card1-HDMI-A-1/status"), "connected\n");
    EXPECT_EQ(link("devices/pci0000:00/0000:03:00.0/drm/card1/device"), "../../../0000:03:00.0");
    // What libdrm and libva read: dev_t links, minors' uevent, the render node, the bus.
    EXPECT_EQ(link("dev/char/226:1"), "../../devices/pci0000:00/0000:03:00.0/drm/card1");
    EXPECT_EQ(link("dev/char/226:129"), "../../devices/pci0000:00/0000:03:00.0/drm/renderD129");
    EXPECT_EQ(file("devices/pci0000:00/0000:03:00.0/drm/renderD129/uevent"),
              "MAJOR=226\nMINOR=129\nDEVNAME=dri/renderD129\n");
    EXPECT_EQ(link("devices/pci0000:00/0000:03:00.0/subsystem"), "../../../bus/pci");
    EXPECT_NE(file("devices/pci0000:00/0000:03:00.0/uevent").find("PCI_SLOT_NAME=0000:03:00.0\n"), std::string::npos);
}

TEST(Description, KmsKeys)
{
    // The output shows a 200x100 part of framebuffer a from 10,20 on. It ends at 210,120 and so
    // fits into 300x200.
    auto d = parse("[device 3:0.0]\ndrm_card = card0\ndrm_render = none\nconnector.HDMI-A-1 = connected\n"
                   "kms.fb.a = 300x200 tiled AR24 solid:0xff102030\nkms.fb.b = 64x64 ppm:img.ppm\n"
                   "kms.output.HDMI-A-1 = a 10,20 200x100@30\nkms.crtcs = 2\ndrm.vblank_us = 0\n");
    const auto &drm = d.devices.at(0).drm;
    ASSERT_EQ(drm.framebuffers.size(), 2u);
    EXPECT_TRUE(drm.framebuffers[0].tiled);
    EXPECT_EQ(drm.framebuffers[0].format, "AR24");
    EXPECT_EQ(drm.framebuffers[0].source, "solid:0xff102030");
    // The description names img.ppm relatively, yet the stored source has an absolute path after
    // "ppm:".
    EXPECT_EQ(drm.framebuffers[1].source.substr(0, 5), "ppm:/");
    ASSERT_EQ(drm.outputs.size(), 1u);
    EXPECT_EQ(drm.outputs[0].x, 10);
    EXPECT_EQ(drm.outputs[0].y, 20);
    EXPECT_EQ(drm.outputs[0].width, 200u);
    EXPECT_EQ(drm.outputs[0].refresh, 30u);
    EXPECT_EQ(drm.render, "none");
    EXPECT_EQ(drm.vblankUs, 0u);
    // Each text holds one fault. In the one that leaves its framebuffer, 10 + 30 = 40 exceeds the
    // width of 30.
    const char *bad[] = {
        "kms.fb.a = 300\n",                                           // no size
        "kms.fb.a = 30x20 spiral\n",                                  // unknown word
        "kms.fb.a = 30x20\nkms.fb.a = 30x20\n",                       // twice
        "kms.output.HDMI-A-1 = nofb\n",                               // unknown framebuffer
        "kms.fb.a = 30x20\nkms.output.DP-9 = a\n",                    // unknown connector
        "kms.fb.a = 30x20\nkms.output.HDMI-A-1 = a 10,10 30x20@60\n", // leaves its framebuffer
        "kms.fb.a = 30x20\nkms.fb.b = 30x20\nkms.output.HDMI-A-1 = a\nkms.crtcs = 0\nkms.output.HDMI-A-1 = b\n"
        "kms.crtcs = 1\n", // fewer CRTCs than outputs
        "kms.modes.HDMI-A-1 = big\n",
    };
    // The added header supplies a card and a connected output, so a refusal comes from the text
    // under test and not from a missing card.
    for (const char *text : bad)
        EXPECT_THROW(parse(std::string("[device 3:0.0]\ndrm_card = card0\nconnector.HDMI-A-1 = connected\n") + text),
                     DescriptionError)
            << text;
    EXPECT_THROW(parse("[device 3:0.0]\nkms.fb.a = 30x20\n"), DescriptionError) << "no card";
}

TEST_F(BuiltTree, InconsistentDescriptionsAreRefused)
{
    const char *cases[] = {
        "[device 0000:06:00.1]\nphysfn = 0000:06:00.0\n",
        "[device 0000:06:00.0]\n[device 0000:06:00.1]\nphysfn = 6:0.0\nvf_index = 0\n"
        "[device 0000:06:00.2]\nphysfn = 6:0.0\nvf_index = 0\n",
        "[device 0000:03:00.0]\nfail hwmon.x = read:EWHAT\nhwmon.x = 1\n",
        "[device 0000:03:00.0]\nfail hwmon.x = read=EIO\nhwmon.x = 1\n",
        "[device 0000:03:00.0]\nmode hwmon.nothing = 0644\n",
        "[device 0000:03:00.0]\ndriver = k\ndriver_version = 1\n[device 0000:04:00.0]\ndriver = k\ndriver_version = "
        "2\n",
        "[device 0000:03:00.0]\ndrm_card = gpu0\n",
    };
    for (const char* text : cases) {
        qzsim::removeTree(root_);
        EXPECT_THROW(build(text), DescriptionError) << text;
    }
}

// The failure-rule grammar all three layers share: ":N" counts failures, "@K" is the call they
// start at, every rule counts every call of its operation and the first listed gives the result.
TEST(FaultRules, CountsStartsOrderAndRefusals)
{
    auto decode = [](std::string_view, std::string_view r) { return qzsim::errnoResult(r); };
    struct Case {
        const char *rules;
        const char *op;
        std::vector<long> perCall; // result of calls 1, 2, ... (0: passes)
        const char *left;          // the rules as they stand afterwards
    };
    const Case cases[] = {
        {"x:EIO", "x", {5, 5, 5}, "x:EIO\n"},
        {"x:EIO:2", "x", {5, 5, 0, 0}, ""},
        {"x:EIO:2@3", "x", {0, 0, 5, 5, 0}, ""},
        {"x:EIO:2@3", "x", {0}, "x:EIO:2@2\n"},
        {"x:EIO@2", "x", {0, 5, 5}, "x:EIO\n"},
        {"x:EIO:1, x:EBUSY:2", "x", {5, 16, 0}, ""},
        {"x:5:1 y:ENOSPC", "y", {28, 28}, "x:5:1\ny:ENOSPC\n"},
    };
    for (const Case &c : cases) {
        auto rules = qzsim::parseFaultRules(c.rules, decode);
        ASSERT_TRUE(rules) << c.rules;
        for (size_t i = 0; i < c.perCall.size(); ++i) {
            const qzsim::FaultRule *hit = qzsim::takeFault(*rules, c.op);
            EXPECT_EQ(hit ? hit->value : 0, c.perCall[i]) << c.rules << " call " << i + 1;
        }
        EXPECT_EQ(qzsim::formatFaultRules(*rules), c.left) << c.rules;
    }
    for (const char *bad : {"x", ":EIO", "x:", "x:EWHAT", "x:EIO:-1", "x:EIO:two", "x:EIO@0", "x:EIO:1@", "x=EIO"}) {
        std::string error;
        EXPECT_FALSE(qzsim::parseFaultRules(bad, decode, &error)) << bad;
        EXPECT_NE(error.find(bad), std::string::npos) << error;
    }
}

} // namespace
