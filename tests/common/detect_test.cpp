// Device detection on described /sys/class/drm trees (boards/detect.board): which card node an
// output name leads to, QZFBC_ADAPTER, and what is logged.
#include "qzgpu_detect.h"
#include "simctl.h"
#include "syslog_lines.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace ctl = qzsim::ctl;

namespace {

void ensureNode(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) == 0)
        return;
    mkdir("/dev/dri", 0755);
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

void expectSameFile(int fd, const char *path)
{
    struct stat opened {
    }, expected{};
    ASSERT_EQ(fstat(fd, &opened), 0);
    ASSERT_EQ(stat(path, &expected), 0);
    EXPECT_EQ(opened.st_ino, expected.st_ino) << path;
}

class Detect : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ctl::active());
        unsetenv("QZFBC_ADAPTER");
        ensureNode("/dev/dri/card0");
        ensureNode("/dev/dri/card1");
        ctl::setAttr("/sys/bus/pci/devices/0000:03:00.0/uevent", "DRIVER=krt410d\nPCI_SLOT_NAME=0000:03:00.0\n");
        ctl::setAttr("/sys/bus/pci/devices/0000:04:00.0/uevent", "DRIVER=krt410d\nPCI_SLOT_NAME=0000:04:00.0\n");
    }

    static std::string find(const char *output)
    {
        char node[128] = "unchanged";
        if (detect_find_card(output, node, sizeof(node)) != 0)
            return std::string("-1 ") + node;
        return node;
    }
};

TEST_F(Detect, OutputNamesLeadToTheirCard)
{
    EXPECT_EQ(find(""), "/dev/dri/card0"); // the first card entry
    // an entry whose own name is not a card leads there through its device link
    ctl::addDir("/sys/class/drm/Virtual-1");
    ctl::addLink("/sys/class/drm/Virtual-1/device", "../../devices/pci0000:00/0000:04:00.0/drm/card1");
    const struct {
        const char *output, *node;
    } cases[] = {
        {"HDMI-A-1", "/dev/dri/card1"}, // never card0-HDMI-A-10, listed first
        {"HDMI-A-10", "/dev/dri/card0"},
        {"A-10", "/dev/dri/card0"},  // a whole "-<name>" suffix
        {"VGA-1", "/dev/dri/card1"}, // no match: the card of the first connected connector
        {"Virtual-1", "/dev/dri/card1"},
        {"MI-A-1", "/dev/dri/card1"}, // no whole suffix: falls to the connected connector
    };
    for (const auto &c : cases)
        EXPECT_EQ(find(c.output), c.node) << "output " << c.output;
}

TEST_F(Detect, LastResortsAreTheFirstCardNodeThenNothing)
{
    ctl::setAttr("/sys/class/drm/card1-DP-2/status", "disconnected\n");
    ASSERT_EQ(unlink("/dev/dri/card1"), 0);
    EXPECT_EQ(find("VGA-1"), "/dev/dri/card0");
    EXPECT_EQ(find("HDMI-A-1"), "/dev/dri/card0"); // card1's node is gone
    ASSERT_EQ(unlink("/dev/dri/card0"), 0);
    EXPECT_EQ(find("VGA-1"), "-1 unchanged");
}

TEST_F(Detect, OpenUsesTheDetectedNode)
{
    int fd = -1;
    char node[128] = "";
    ASSERT_EQ(qzgpu_detect_open(&fd, "HDMI-A-1", node, sizeof(node)), 0);
    EXPECT_STREQ(node, "/dev/dri/card1");
    expectSameFile(fd, "/dev/dri/card1");
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(qztest::syslogHas("[kmsgrab] check HDMI-A-1's underly device: /dev/dri/card1"));
    EXPECT_TRUE(qztest::syslogHas("[kmsgrab] pci: 0000:04:00.0"));
    EXPECT_TRUE(qztest::syslogHas("[kmsgrab] use auto detected device: /dev/dri/card1"));

    // an open descriptor is kept as it is
    const int kept = fd;
    EXPECT_EQ(qzgpu_detect_open(&fd, "HDMI-A-10", node, sizeof(node)), 0);
    EXPECT_EQ(fd, kept);
    close(fd);
}

TEST_F(Detect, AdapterWinsOverTheDetectedNode)
{
    setenv("QZFBC_ADAPTER", "/dev/dri/card1", 1);
    int fd = -1;
    char node[128] = "";
    ASSERT_EQ(qzgpu_detect_open(&fd, "HDMI-A-10", node, sizeof(node)), 0);
    EXPECT_STREQ(node, "/dev/dri/card1");
    expectSameFile(fd, "/dev/dri/card1");
    EXPECT_TRUE(qztest::syslogHas("detector get QZFBC_ADAPTER adapter: /dev/dri/card1"));
    EXPECT_TRUE(
        qztest::syslogHas("[kmsgrab] auto detected device: /dev/dri/card0 not matched with /dev/dri/card1", LOG_ERR));
    EXPECT_TRUE(qztest::syslogHas("[kmsgrab] pci: 0000:03:00.0"));
    close(fd);
}

TEST_F(Detect, RefusalsAndBoundedCopies)
{
    int fd = -1;
    char node[128] = "";
    EXPECT_EQ(qzgpu_detect_open(nullptr, "HDMI-A-1", node, sizeof(node)), -1);
    EXPECT_EQ(qzgpu_detect_open(&fd, nullptr, node, sizeof(node)), -1);

    // an adapter longer than the caller's buffer is cut at the buffer, which stays terminated
    char small[17];
    memset(small, 'x', sizeof(small));
    setenv("QZFBC_ADAPTER", "/dev/dri/card1-with-a-long-tail", 1);
    EXPECT_EQ(qzgpu_detect_open(&fd, "HDMI-A-1", small, 16), -1);
    EXPECT_STREQ(small, "/dev/dri/card1-");
    EXPECT_EQ(small[16], 'x');
    EXPECT_EQ(fd, -1);
    EXPECT_TRUE(qztest::syslogHas("detector open dri fail."));
}

} // namespace
