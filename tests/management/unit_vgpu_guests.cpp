// Guest command lines: the guest name and the VFIO host address, for every form of the options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vgpu_records.h"

namespace {

// Arguments as /proc/<pid>/cmdline holds them: each ended by a zero byte.
std::string cmdline(const std::vector<std::string> &args)
{
    std::string s;
    // The zero is added as a character, since a literal would end at it: "-name" and "vm1" become
    // "-name\0vm1\0", ten bytes.
    for (const auto &a : args)
        s += a + '\0';
    return s;
}

// Owns copies of both texts, because the buffers they are read from end with parse.
struct Parsed {
    std::string name, busId;
    bool found;
};

Parsed parse(const std::string &data)
{
    // an exact-size copy, so reading past the data shows in the sanitizer build
    std::vector<char> bytes(data.begin(), data.end());
    // The call is given no sizes for these buffers, so they must be as large as it expects: 63
    // characters and a terminator, as the long name case shows.
    char name[64], busId[64];
    const int found = osParseQemuCmdline(bytes.data(), (unsigned int)bytes.size(), name, busId);
    // Both arrays are turned into strings even if nothing was found, so the parser must leave each
    // of them terminated.
    return {name, busId, found != 0};
}

TEST(GuestCmdline, NamesAndAddressesOfEveryForm)
{
    const std::string q = "qemu-system-aarch64";
    // An empty name or busId means that none is expected. Each row fixes one rule of the walk: a
    // value is consumed together with its option, so "-name" after "-uuid" is no option, and the
    // search for the host key stops at the end of its own argument.
    struct Case {
        const char *what;
        std::string data;
        const char *name;
        const char *busId;
    } const cases[] = {
        {"key form of the name",
         cmdline({q, "-name", "guest=vm1,debug-threads=on", "-device", "vfio-pci,host=0000:01:00.1,id=hostdev0"}),
         "vm1", "0000:01:00.1"},
        {"plain name, quotes dropped", cmdline({q, "-name", "\"vm 1\"", "-device", "vfio-pci,host=01:00.1"}), "vm 1",
         "01:00.1"},
        {"JSON device", cmdline({q, "-device", R"({"driver":"vfio-pci","host":"0000:01:00.1","id":"hostdev0"})"}), "",
         "0000:01:00.1"},
        {"JSON that is a number first is the legacy form", cmdline({q, "-device", "1,vfio-pci,host=0000:02:00.1"}), "",
         "0000:02:00.1"},
        {"no VFIO device", cmdline({q, "-name", "vm1", "-device", "virtio-net-pci,host=0000:01:00.1"}), "vm1", ""},
        {"legacy form cut inside its argument", cmdline({q, "-device", "vfio-pci,ho", "0000:01:00.1"}), "", ""},
        {"the last device wins",
         cmdline({q, "-device", "vfio-pci,host=0000:01:00.1", "-device", "vfio-pci,host=0000:01:00.2"}), "",
         "0000:01:00.2"},
        {"an option's value is never an option",
         cmdline({q, "-uuid", "-name", "-name", "vm9", "-device", "vfio-pci,host=0000:01:00.1"}), "vm9",
         "0000:01:00.1"},
        {"an empty argument ends the walk", cmdline({q, "-name", "vm1", "", "-device", "vfio-pci,host=0000:01:00.1"}),
         "vm1", ""},
        {"option without a value", cmdline({q, "-device"}), "", ""},
        {"data cut without its last zero", cmdline({q, "-name", "vm1", "-device"}) + "vfio-pci,host=0000:01:00.3",
         "vm1", "0000:01:00.3"},
        {"long name cut to 63", cmdline({q, "-name", std::string(80, 'n'), "-device", "vfio-pci,host=0000:01:00.1"}),
         "", "0000:01:00.1"},
    };
    for (const auto &c : cases) {
        const Parsed p = parse(c.data);
        // This row is recognised by its label, which must go on beginning with "long"; its
        // expected name is built here instead of in the table.
        if (std::string(c.what).starts_with("long"))
            EXPECT_EQ(p.name, std::string(63, 'n')) << c.what;
        else
            EXPECT_EQ(p.name, c.name) << c.what;
        EXPECT_EQ(p.busId, c.busId) << c.what;
        // The result reports an address, not a name: the row with a virtio device yields "vm1" and
        // still counts as not found.
        EXPECT_EQ(p.found, *c.busId != '\0') << c.what;
    }
}

TEST(GuestCmdline, BusIdMatchIsAPrefixWithoutRegardToCase)
{
    // Declared back to front so that first can point to later. The nodes live on the stack, and
    // the lookup is expected to return a pointer to the node itself.
    qemuVmPidNode_t later{2, "second", "0000:0a:00.1", nullptr};
    qemuVmPidNode_t first{1, "first", "0000:0a:00.1", &later};
    EXPECT_EQ(osGetQemuVmPidByBusid(&first, "0000:0A:00.1"), &first);
    // The shorter text is a prefix of both addresses, and the earlier node in the list wins.
    EXPECT_EQ(osGetQemuVmPidByBusid(&first, "0000:0a:00"), &first);
    EXPECT_EQ(osGetQemuVmPidByBusid(&first, "0000:0a:00.2"), nullptr);
    // A null id or an empty list gives null, the same as no match.
    EXPECT_EQ(osGetQemuVmPidByBusid(&first, nullptr), nullptr);
    EXPECT_EQ(osGetQemuVmPidByBusid(nullptr, "0000:0a:00.1"), nullptr);
}

} // namespace
