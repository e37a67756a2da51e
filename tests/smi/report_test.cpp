// Layout of the summary table and of the detailed report, run as a user would.
#include <gtest/gtest.h>

#include "simctl.h"
#include "smi_run.h"

using namespace smitest;
namespace ctl = qzsim::ctl;

namespace {
// The board that "-i 1" selects: its index is 1 in the summary although its bus number is lower
// than that of board 0, 0000:04:00.0.
const std::string kBoard = "/sys/bus/pci/devices/0000:03:00.0";
}

TEST(Summary, FixedWidthAndFieldValues)
{
    // The attribute holds hundredths of a degree: 4512 shows as 45.12C in row 8.
    ctl::setAttr(kBoard + "/krt410d_hwmon/temperature", "4512\n");
    ctl::setAttr(kBoard + "/krt410d_hwmon/vgpu_mode", "2\n"); // guest vGPU: name gets "-2C"
    const Result r = runSmi({"-i", "1"});
    ASSERT_EQ(r.status, 0) << r.out;
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), 17u) << r.out;
    // Starts at 1 because row 0 is not held to the table's width.
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].size(), 79u) << rows[i];
    EXPECT_EQ(rows[7], "|   1  QZ2200-II-2C     MESA    | 0000:03:00.0      On |    2.0.13            |");
    // Power and limit are whole watts from the library.
    EXPECT_EQ(rows[8], "| 35%  45.12C       21W  /  45W |    584MiB /  4096MiB |                 17%  |");
    EXPECT_EQ(rows[15], "|  Not Supported                                                              |");
}

TEST(Report, TextColonsAndXmlWellFormed)
{
    const Result text = runSmi({"-q"});
    ASSERT_EQ(text.status, 0);
    size_t fields = 0;
    for (const std::string &l : lines(text.out)) {
        // The first match separates label and value, so a value may contain " : " itself.
        const size_t colon = l.find(" : ");
        if (colon == std::string::npos)
            continue;
        ++fields;
        // The match begins at the space, so the colon itself is at zero-based column 36 on every
        // field line.
        EXPECT_EQ(colon + 1, 36u) << l;
    }
    // Without this bound, a report with no field lines would pass the loop unchecked.
    EXPECT_GT(fields, 80u);

    const std::string dir = scratchDir();
    // Both runs write the same file, so "--dtd" must come last for the header check below to read
    // its output.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-q", "-x"}, {"-q", "-x", "--dtd"}}) {
        std::vector<std::string> full = args;
        full.push_back("-f");
        full.push_back(dir + "/r.xml");
        ASSERT_EQ(runSmi(full).status, 0);
        EXPECT_EQ(system(("xmllint --noout " + dir + "/r.xml").c_str()), 0) << args.size();
    }
    const std::string withDtd = readFile(dir + "/r.xml");
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(withDtd.rfind("<?xml version=\"1.0\" ?>\n<!DOCTYPE qz_smi_log [\n<!-- qzsmi_device_v11.dtd -->\n", 0),
              0u);
}

TEST(Report, XmlValuesAreEscaped)
{
    ctl::setAttr(kBoard + "/krt410d_hwmon/serial", "A&B<C>\n");
    const std::string dir = scratchDir();
    ASSERT_EQ(runSmi({"-q", "-x", "-i", "1", "-f", dir + "/r.xml"}).status, 0);
    // The ampersand has to be escaped before the brackets, or "<" would end up as "&amp;lt;". The
    // attribute's newline must not reach the element either.
    EXPECT_NE(readFile(dir + "/r.xml").find("<serial>A&amp;B&lt;C&gt;</serial>"), std::string::npos);
    EXPECT_EQ(system(("xmllint --noout " + dir + "/r.xml").c_str()), 0);
}

TEST(Report, DisplayFilter)
{
    const Result r = runSmi({"-q", "-i", "0", "-d", "MEMORY"});
    ASSERT_EQ(r.status, 0);
    const std::string body = r.out.substr(r.out.find("GPU 0000:04:00.0"));
    // Compares exactly the text after the heading line, so no other section may come first.
    EXPECT_EQ(body.substr(body.find('\n') + 1, std::string("    VRAM Memory Usage\n").size()), "    VRAM Memory Usage\n");
    EXPECT_EQ(body.find("Product Name"), std::string::npos);
    EXPECT_EQ(body.find("Utilization"), std::string::npos);

    // The filter name also works in lower case. Neither board has anything to show here, so each
    // heading is followed by just a blank line.
    const Result ecc = runSmi({"-q", "-d", "ecc"});
    EXPECT_NE(ecc.out.find("GPU 0000:04:00.0\n\nGPU 0000:03:00.0\n\n"), std::string::npos) << ecc.out;
}
