// Whole outputs of qz-smi against golden files (time stamps masked), XML checked with xmllint,
// and the selection and change messages on board sets other than the default one.
//
// Board sets: the default set (QZ5600 at 0000:04:00.0 is GPU 0, QZ2200-II at 0000:03:00.0 GPU 1);
// boards/failing.board (GPU 0 at 0000:06:00.0, GPU 1 at 0000:05:00.0, attributes that fail);
// boards/hostile.board (GPU 0 at 0000:08:00.0, GPU 1 at 0000:07:00.0, texts no format takes raw);
// qz5500.board (one GPU at 0000:05:00.0); boards/none.board (no GPU). Tests of the last four
// are registered one by one with their set in CMakeLists.txt.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string_view>

#include "simctl.h"
#include "smi_run.h"

using namespace smitest;
namespace ctl = qzsim::ctl;

namespace {

const std::string kSystemDoctype = "<!DOCTYPE qz_smi_log SYSTEM \"qzsmi_device_v11.dtd\">\n";

std::string golden(const std::string &name) { return readFile(std::string(QZSMI_GOLDEN) + "/" + name); }

// Every local time in the form of asctime becomes one fixed text of the same width.
std::string masked(std::string text)
{
    // U upper-case, l lower-case, _ blank or digit, 9 digit; anything else stands for itself
    static constexpr std::string_view form = "Ull Ull _9 99:99:99 9999";
    const auto fits = [&](size_t at) {
        for (size_t i = 0; i < form.size(); ++i) {
            const unsigned char c = (unsigned char)text[at + i];
            const bool ok = form[i] == 'U' ? isupper(c) : form[i] == 'l' ? islower(c)
                          : form[i] == '_' ? c == ' ' || isdigit(c) : form[i] == '9' ? isdigit(c) : c == form[i];
            if (!ok)
                return false;
        }
        return true;
    };
    for (size_t at = 0; at + form.size() <= text.size(); ++at)
        if (fits(at))
            text.replace(at, form.size(), "Ddd Mmm dd hh:mm:ss yyyy");
    return text;
}

// The --dtd form of an XML golden: the SYSTEM line replaced by the embedded device DTD.
std::string withEmbeddedDtd(const std::string &xml)
{
    std::string out = xml;
    const size_t at = out.find(kSystemDoctype);
    if (at == std::string::npos)
        return "(no SYSTEM document type in the golden)";
    out.replace(at, kSystemDoctype.size(), "<!DOCTYPE qz_smi_log [\n" + golden("qzsmi_device_v11.dtd") + "]>\n");
    return out;
}

std::string shell(const std::string &command, int *status = nullptr)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return "(popen failed)";
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    const int rc = pclose(p);
    if (status)
        *status = rc;
    return out;
}

std::string xpath(const std::string &file, const std::string &expression)
{
    std::string out = shell("xmllint --xpath '" + expression + "' " + file + " 2>&1");
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

struct GoldenCase {
    std::vector<std::string> args;
    std::string expected;   // whole output, time stamps masked
    bool toFile = false;    // with -f: the file holds it, stdout stays empty
};

// Each case in its own run; XML outputs also go through xmllint --noout.
void expectGoldens(const std::vector<GoldenCase> &cases)
{
    const std::string dir = scratchDir();
    for (const GoldenCase &c : cases) {
        const std::string shown = smitest::shown(c.args);
        std::vector<std::string> args = c.args;
        const std::string file = dir + "/out";
        unlink(file.c_str());
        if (c.toFile) {
            args.push_back("-f");
            args.push_back(file);
        }
        const Result r = runSmi(args);
        EXPECT_EQ(r.status, 0) << shown;
        if (c.toFile)
            EXPECT_EQ(r.out, "") << shown;
        else
            writeFile(file, r.out);
        const std::string out = readFile(file);
        EXPECT_EQ(masked(out), c.expected) << shown;
        if (out.rfind("<?xml", 0) == 0) {
            int status = -1;
            const std::string lint = shell("xmllint --noout " + file + " 2>&1", &status);
            EXPECT_EQ(status, 0) << shown << lint;
        }
    }
}

void expectGoldenSet(const std::string &suffix)
{
    const std::string xml = golden("report" + suffix + ".xml");
    expectGoldens({
        {{}, golden("summary" + suffix + ".txt")},
        {{"-L"}, golden("list" + suffix + ".txt")},
        {{"-q"}, golden("report" + suffix + ".txt")},
        {{"-q", "-x"}, xml},
        {{"-q", "-x", "--dtd"}, withEmbeddedDtd(xml)},
        {{"--query", "--xml-format"}, xml, true},
        {{"-q", "-x", "--dtd"}, withEmbeddedDtd(xml), true},
    });
}

struct XpathCase {
    std::string expression;
    std::string value;
};

void expectXpaths(const std::vector<std::string> &args, const std::vector<XpathCase> &cases)
{
    const std::string file = scratchDir() + "/r.xml";
    std::vector<std::string> full = args;
    full.push_back("-f");
    full.push_back(file);
    ASSERT_EQ(runSmi(full).status, 0);
    for (const XpathCase &c : cases)
        EXPECT_EQ(xpath(file, c.expression), c.value) << c.expression;
}

// GPU headings of a report that shows nothing else ("ecc" selects no section).
std::vector<std::string> selected(const std::string &ids, int *status)
{
    const Result r = runSmi({"-q", "-d", "ecc", "-i", ids});
    *status = r.status;
    std::vector<std::string> headings;
    for (const std::string &l : lines(r.out))
        if (l.rfind("GPU ", 0) == 0)
            headings.push_back(l);
    return headings;
}

const std::string kResetFailed = " did not complete reset successfully, and may be in an unstable state. "
                                 "Please reboot your system.\n";

} // namespace

TEST(Golden, DefaultBoards) { expectGoldenSet(""); }

TEST(Golden, XmlValues)
{
    expectXpaths({"-q", "-x", "--dtd"},
                 {
                     {"string(/qz_smi_log/attached_gpus)", "2"},
                     {"count(/qz_smi_log/gpu)", "2"},
                     {"string(/qz_smi_log/gpu[1]/@id)", "0000:04:00.0"},
                     {"string(/qz_smi_log/gpu[@id=\"0000:03:00.0\"]/fb_memory_usage/used)", "584 MiB"},
                     {"string(/qz_smi_log/gpu[@id=\"0000:03:00.0\"]/pci/pci_gpu_link_info/link_widths/"
                      "current_link_width)",
                      "8x"},
                     {"string(/qz_smi_log/gpu[@id=\"0000:04:00.0\"]/clocks/mem_clock)", "1000 MHz"},
                     {"string(/qz_smi_log/gpu[@id=\"0000:04:00.0\"]/temperature/gpu_temp)", "61.25 C"},
                     {"count(/qz_smi_log/gpu/processes/*)", "0"},
                 });
}

// Every pass of the loop writes the whole document again, with the same sections.
TEST(Golden, LoopRepeatsTheWholeReport)
{
    RunOptions opts;
    opts.signalOnOutput = "</qz_smi_log>";
    opts.signalOnCount = 2;
    const Result r = runSmi({"-q", "-x", "-lms", "100"}, opts);
    EXPECT_EQ(r.status, 0);
    const std::string one = golden("report.xml");
    const size_t passes = r.out.size() / one.size();
    EXPECT_GE(passes, 2u);
    std::string expected;
    for (size_t i = 0; i < passes; ++i)
        expected += one;
    EXPECT_EQ(masked(r.out), expected);

    // The filtered sections, decided once, stay the same in every pass.
    opts.signalOnOutput = "==============QZSMI LOG==============";
    opts.signalOnCount = 3; // two whole passes are out
    const Result filtered = runSmi({"-q", "-d", "memory,pids", "-lms", "100"}, opts);
    EXPECT_EQ(filtered.status, 0);
    const std::string out = masked(filtered.out);
    const std::string head = "\n==============QZSMI LOG==============\n";
    const size_t second = out.find(head, 1);
    ASSERT_NE(second, std::string::npos) << out;
    const std::string first = out.substr(0, second);
    EXPECT_NE(first.find("    BAR Memory Usage\n"), std::string::npos);
    EXPECT_NE(first.find("    Processes                       : None\n"), std::string::npos);
    EXPECT_EQ(first.find("Utilization"), std::string::npos);
    for (size_t at = 0; at < out.size(); at += first.size())
        EXPECT_EQ(out.substr(at, first.size()), first) << at;
}

TEST(Selection, UuidAndSerialIds)
{
    // A UUID id is one that begins with "GPU"; compared whole and case-sensitive.
    ctl::setAttr("/sys/bus/pci/devices/0000:03:00.0/krt410d_hwmon/uuid", "GPU-1fe02200-0317001\n");
    const std::vector<std::string> both = {"GPU 0000:04:00.0", "GPU 0000:03:00.0"};
    struct IdCase {
        std::string ids;
        int status;
        std::vector<std::string> gpus;
    };
    const std::vector<IdCase> cases = {
        {"GPU-1fe02200-0317001", 0, {"GPU 0000:03:00.0"}},
        {"GPU-1FE02200-0317001", 6, {}},
        {"GPU-1fe02200", 6, {}},
        {"gpu-1fe02200-0317001", 6, {}},                    // not a UUID id: compared as a serial
        {"1fe05600-8b14-47e0-a2c9-0000b1120042", 6, {}},   // a bare UUID is a serial too
        {"GPU-1fe02200-0317001,QZ5601B1120042", 0, both},   // index order, whatever the list order
        {"QZ2202A0317001,1,0000:03:00.0", 0, {"GPU 0000:03:00.0"}},
        {"qz2202a0317001", 6, {}},
        {"2", 6, {}}, // the device count: no index, so a serial
    };
    for (const IdCase &c : cases) {
        int status = -1;
        EXPECT_EQ(selected(c.ids, &status), c.gpus) << c.ids;
        EXPECT_EQ(status, c.status) << c.ids;
    }
}

// ---- boards/failing.board ----

TEST(Failing, Goldens) { expectGoldenSet("-failing"); }

TEST(Failing, XmlValues)
{
    expectXpaths(
        {"-q", "-x"},
        {
            {"string(/qz_smi_log/driver_version)", "2.2&<rc>"},
            {"string(/qz_smi_log/gpu[@id=\"0000:05:00.0\"]/serial)", "Unknown Error"},
            {"string(/qz_smi_log/gpu[@id=\"0000:05:00.0\"]/uuid)", "N/A"},
            {"string(/qz_smi_log/gpu[@id=\"0000:05:00.0\"]/gpu_virtualization_mode/virtualization_mode)", "VGPU 12C"},
            {"string(/qz_smi_log/gpu[@id=\"0000:05:00.0\"]/clocks/g2d_clock)", "Unknown Error"},
            {"count(/qz_smi_log/gpu[@id=\"0000:06:00.0\"]/clocks)", "0"},
            {"string(/qz_smi_log/gpu[@id=\"0000:06:00.0\"]/temperature/gpu_temp)", "-49.99 C"},
        });
}

// An id test that cannot read what it compares ends the selection; a bus id needs no read.
TEST(Failing, IdsThatCannotBeCompared)
{
    expectCases({
        {{"-q", "-d", "ecc", "-i", "GPU-1fe05600"}, 255, "Problem with GPU 1: N/A\n"},
        {{"-q", "-d", "ecc", "-i", "QZ5601B1120099"}, 255, "Problem with GPU 1: Unknown Error\n"},
    });
    int status = -1;
    EXPECT_EQ(selected("0000:05:00.0", &status), std::vector<std::string>{"GPU 0000:05:00.0"});
    EXPECT_EQ(status, 0);
}

TEST(Failing, Changes)
{
    expectCases({
        {{"-r"}, 3,
         "Error encountered during reset of GPU 0000:06:00.0.\n"
         "Error encountered during reset of GPU 0000:05:00.0.\n"
         "\n2 devices" + kResetFailed},
        {{"-vm", "0"}, 3,
         "Setting virtualization mode is not supported for GPU 0000:06:00.0.\n"
         "Setting virtualization mode is not supported for GPU 0000:05:00.0.\n"},
        {{"-vm", "4"}, 255,
         "Unable to set virtualization mode for GPU 0000:06:00.0: Unknown Error\n"
         "Unable to set virtualization mode for GPU 0000:05:00.0: Unknown Error\n"},
        {{"-vm", "1"}, 0, ""},
    });
}

// ---- qz5500.board: one GPU ----

TEST(OneBoard, SelectionAndChanges)
{
    int status = -1;
    EXPECT_EQ(selected("0,1", &status), std::vector<std::string>{"GPU 0000:05:00.0"});
    EXPECT_EQ(status, 0);
    expectCases({
        {{"-q", "-i", "1"}, 6, "No devices were found\n"},
        {{"-r"}, 3, "Error encountered during reset of GPU 0000:05:00.0.\n\n1 device" + kResetFailed},
        {{"--virt-mode=2"}, 3, "Setting virtualization mode is not supported for GPU 0000:05:00.0.\n"},
    });
}

// ---- boards/hostile.board: texts with control bytes, broken UTF-8 and markup ----

// No value is taken for a placeholder or passes a control byte; XML stays well-formed.
TEST(Hostile, Goldens)
{
    expectGoldenSet("-hostile");
}

TEST(Hostile, CsvValuesKeepTheirLine)
{
    expectCases({
        {{"--query-gpu=serial,uuid,vbios_version,driver_version", "--format=csv"},
         0,
         R"(serial, uuid, vbios_version, driver_version
QZ?7??[31m, GPU-??(?????-end, <FA >, 2.2&<rc>??[2J
QZ-Über-7, 1fe05600-8b14-47e0-a2c9-0000b1120077, fw-ÄÖÜ-äöü-2.0.13-b, 2.2&<rc>??[2J
)"},
    });
}

// ---- boards/none.board: the library starts without a board ----

TEST(NoBoards, EveryCommandEndsOnTheCount)
{
    // The count message ends its own line before the exit filter adds its own.
    const std::string count = "Unable to determine the number of GPUs\nUnkown exitCode 1\n";
    expectCases({
        {{"-L"}, 255, "Unable to determine the number of available GPUs: Uninitialized\nUnkown exitCode 1\n"},
        {{}, 255, count},
        {{"-q", "-x"}, 255, count},
        {{"-r"}, 255, count},
    });
}

// The report of a vGPU host with instances and a guest (vgpu-guests.board): the instances leave it as it was.
TEST(VgpuHostBoard, Report)
{
    const pid_t guest =
        ctl::startGuest({"qemu-system-aarch64", "-name", "guest=vm1", "-device", "vfio-pci,host=0000:06:00.1"});
    expectGoldens({{{"-q"}, golden("report-vgpu-host.txt")}});
    ctl::stopGuest(guest);
}
