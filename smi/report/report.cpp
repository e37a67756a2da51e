// Detailed report: one field a line, the colon at column 36 in text, one element a line in XML.
#include "report.h"

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <initializer_list>

#include "util.h"
#include "processes.h"
#include "report_writer.h"
#include "return_codes.h"
#include "text.h"

namespace {

// Zero-based column of the colon in text output. writeReportField reaches it by giving the indent
// and the label field 36 characters together: at level 2 that is 8 blanks and a field of 28.
// processesHeader and printProcesses reach the same column with fixed widths and hand-typed
// blanks, so a change here must be made there too.
constexpr int kColonColumn = 36;

// Driver texts can hold any byte: controls and broken UTF-8 show as "?", XML markup is escaped.
void writeValue(bool xml, std::string_view value)
{
    // Cleaning comes first and applies to both formats; only XML then goes through writeStringLog.
    // The text is an argument to "%s" and never a format itself, so a percent sign in a driver
    // string prints as it is.
    const std::string shown = displayText(value);
    if (xml)
        writeStringLog(1, shown.c_str());
    else
        writeLog("%s", shown.c_str());
}

// The display list cannot change while the process runs, so each answer is kept.
struct SectionFilter {
    const char *name;
    // False until this name is first looked up; selected means nothing before that.
    bool computed;
    bool selected;
};

// The names must match those in kSections: a section whose name is missing here gets false from
// sectionSelected and is never written.
SectionFilter sectionFilters[] = {
    {"theRest", false, false},     {"memory", false, false}, {"utilization", false, false},
    {"encoder_stats", false, false}, {"temperature", false, false}, {"clock", false, false},
    {"pids", false, false},
};

// Finds the name in sectionFilters and asks displayFlagSelected on first use only. The stored
// answer is tied to the name alone, so the first list passed in decides for the rest of the run.
bool sectionSelected(const char *displayList, const char *name)
{
    for (SectionFilter &f : sectionFilters) {
        if (strcmp(f.name, name) != 0)
            continue;
        if (!f.computed) {
            f.selected = displayFlagSelected(displayList, name) != 0;
            f.computed = true;
        }
        return f.selected;
    }
    return false;
}

// Writes a heading line in text or an opening tag in XML. Both strings bring their own indentation
// and newline, and each opening tag needs a matching closer call.
void block(bool xml, const char *text, const char *xmlText)
{
    writeLog("%s", xml ? xmlText : text);
}

void closer(bool xml, const char *xmlText)
{
    if (xml)
        writeLog("%s", xmlText);
}

const char *brandText(qzmlBrandType_t brand)
{
    switch (brand) {
    case QZML_BRAND_QZ480: return "QZ480";
    case QZML_BRAND_QZ2200: return "QZ2200";
    case QZML_BRAND_QZ5500: return "QZ5500";
    default: return "Unknown";
    }
}

// Most fields hand the return code of their own query to writeReportField, so a failed query puts
// its error text in that one field and the rest still appear.
void identitySection(bool xml, qzmlDevice_t device)
{
    char name[64] = {};
    qzmlReturn_t rc = qzmlDeviceGetName(device, name, sizeof name);
    writeReportField(xml, rc, 1, "product_name", "Product Name", "%s", name);
    qzmlBrandType_t brand = 0;
    rc = qzmlDeviceGetBrand(device, &brand);
    writeReportField(xml, rc, 1, "product_brand", "Product Brand", "%s", brandText(brand));
    qzmlEnableState_t active = 0;
    rc = qzmlDeviceGetDisplayActive(device, &active);
    // QZML_SUCCESS stands in for the query's code here, so the field holds one of the two words
    // and never an error text. Only the value 1 counts as enabled.
    writeReportField(xml, QZML_SUCCESS, 1, "display_active", "Display Active", "%s",
                     active == 1 ? "Enabled" : "Disabled");

    block(xml, "    Driver Model\n", "\t\t<driver_model>\n");
    char model[8] = {};
    qzmlDeviceGetDriverModel(device, model, sizeof model);
    // An empty buffer reads "Unknown". Like the display field, this one never shows an error text.
    writeReportField(xml, QZML_SUCCESS, 2, "current_dm", "Current", "%s", model[0] ? model : "Unknown");
    closer(xml, "\t\t</driver_model>\n");

    char serial[30] = {};
    rc = qzmlDeviceGetSerial(device, serial, sizeof serial);
    // Two cases are kept apart: a failed query shows its error text, while a successful one that
    // gives an empty string shows "Not Set".
    writeReportField(xml, rc, 1, "serial", "Serial Number", "%s", serial[0] ? serial : "Not Set");
    char uuid[80] = {};
    rc = qzmlDeviceGetUUID(device, uuid, sizeof uuid);
    writeReportField(xml, rc, 1, "uuid", "GPU UUID", "%s", uuid);
    char vbios[64] = {};
    rc = qzmlDeviceGetVbiosVersion(device, vbios, sizeof vbios);
    writeReportField(xml, rc, 1, "vbios_version", "VBIOS Version", "%s", vbios);

    block(xml, "    GPU Virtualization Mode\n", "\t\t<gpu_virtualization_mode>\n");
    qzmlGpuVirtualizationMode_t mode = 0;
    rc = qzmlDeviceGetVirtualizationMode(device, &mode);
    writeReportField(xml, rc, 2, "virtualization_mode", "Virtualization Mode", "%s", vgpuModeString(mode));
    qzmlHostVgpuMode_t host = 0;
    rc = qzmlDeviceGetHostVgpuMode(device, &host);
    // "SR-IOV" needs both a successful query and the value 1. Everything else, a failed query
    // included, reads "Non SR-IOV".
    writeReportField(xml, QZML_SUCCESS, 2, "host_vgpu_mode", "Host VGPU Mode", "%s",
                     rc == QZML_SUCCESS && host == 1 ? "SR-IOV" : "Non SR-IOV");
    closer(xml, "\t\t</gpu_virtualization_mode>\n");
}

void pciSection(bool xml, qzmlDevice_t device)
{
    block(xml, "    PCI\n", "\t\t<pci>\n");
    qzmlPciInfo_t pci{};
    // One query feeds the six fields below, so if it fails they all show the same error text.
    const qzmlReturn_t rc = qzmlDeviceGetPciInfo(device, &pci);
    // Text marks hex numbers with 0x and XML leaves them bare: bus 26 is 0x1A in text and 1A in
    // XML.
    const char *p = xml ? "" : "0x";
    writeReportField(xml, rc, 2, "pci_bus", "Bus", "%s%02X", p, pci.bus);
    writeReportField(xml, rc, 2, "pci_device", "Device", "%s%02X", p, pci.device);
    writeReportField(xml, rc, 2, "pci_domain", "Domain", "%s%04X", p, pci.domain);
    writeReportField(xml, rc, 2, "pci_device_id", "Device Id", "%s%08X", p, pci.pciDeviceId);
    writeReportField(xml, rc, 2, "pci_bus_id", "Bus Id", "%s", pci.busId);
    writeReportField(xml, rc, 2, "pci_sub_system_id", "Sub System Id", "%s%08X", p, pci.pciSubSystemId);

    block(xml, "        GPU Link Info\n", "\t\t\t<pci_gpu_link_info>\n");
    block(xml, "            PCIe Generation\n", "\t\t\t\t<pcie_gen>\n");
    // Reused by the link queries and the fan query below. A number left from an earlier query
    // cannot reach the report, because writeReportField ignores the value when the code it gets is
    // not success.
    unsigned int value = 0;
    qzmlReturn_t q = qzmlDeviceGetMaxPcieLinkGeneration(device, &value);
    // Level 4, as the field sits below the PCI, link info and generation headings: 16 blanks in
    // text, five tabs in XML.
    writeReportField(xml, q, 4, "max_link_gen", "Max", "%d", (int)value);
    q = qzmlDeviceGetCurrPcieLinkGeneration(device, &value);
    writeReportField(xml, q, 4, "current_link_gen", "Current", "%d", (int)value);
    closer(xml, "\t\t\t\t</pcie_gen>\n");
    block(xml, "            Link Width\n", "\t\t\t\t<link_widths>\n");
    q = qzmlDeviceGetMaxPcieLinkWidth(device, &value);
    writeReportField(xml, q, 4, "max_link_width", "Max", "%dx", (int)value);
    q = qzmlDeviceGetCurrPcieLinkWidth(device, &value);
    writeReportField(xml, q, 4, "current_link_width", "Current", "%dx", (int)value);
    closer(xml, "\t\t\t\t</link_widths>\n");
    closer(xml, "\t\t\t</pci_gpu_link_info>\n");
    closer(xml, "\t\t</pci>\n");

    // The fan speed belongs to the GPU and not to the pci element, so it comes after that closing
    // tag and goes back to level 1.
    q = qzmlDeviceGetFanSpeed(device, &value);
    writeReportField(xml, q, 1, "fan_speed", "Fan Speed", "%u %%", value);
}

void memoryBlock(bool xml, qzmlReturn_t rc, unsigned long long total, unsigned long long used)
{
    writeReportField(xml, rc, 2, "total", "Total", "%llu MiB", total >> 20);
    writeReportField(xml, rc, 2, "used", "Used", "%llu MiB", used >> 20);
    // Free is the difference of the two rounded numbers, so the printed used and free add up to
    // the printed total. With 8 MiB in total and 1.5 MiB used, the lines read 8, 1 and 7; shifting
    // the exact difference of 6.5 MiB would give 6. The values are unsigned, so used must not
    // exceed total.
    writeReportField(xml, rc, 2, "free", "Free", "%llu MiB", (total >> 20) - (used >> 20));
}

// The two queries have separate return codes, so one block can show errors while the other shows
// sizes.
void memorySection(bool xml, qzmlDevice_t device)
{
    block(xml, "    VRAM Memory Usage\n", "\t\t<fb_memory_usage>\n");
    qzmlMemory_t mem{};
    const qzmlReturn_t memRc = qzmlDeviceGetMemoryInfo(device, &mem);
    memoryBlock(xml, memRc, mem.total, mem.used);
    closer(xml, "\t\t</fb_memory_usage>\n");
    block(xml, "    BAR Memory Usage\n", "\t\t<bar1_memory_usage>\n");
    qzmlBAR1Memory_t bar{};
    const qzmlReturn_t barRc = qzmlDeviceGetBAR1MemoryInfo(device, &bar);
    memoryBlock(xml, barRc, bar.bar1Total, bar.bar1Used);
    closer(xml, "\t\t</bar1_memory_usage>\n");
}

void utilizationSection(bool xml, qzmlDevice_t device, const char *displayList)
{
    block(xml, "    Utilization\n", "\t\t<utilization>\n");
    qzmlUtilization_t u{};
    const qzmlReturn_t rc = qzmlDeviceGetUtilizationRates(device, &u);
    writeReportField(xml, rc, 2, "gpu_util", "3D", "%u %%", u.gpu);
    writeReportField(xml, rc, 2, "g2d_util", "2D", "%u %%", u.g2d);
    writeReportField(xml, rc, 2, "memory_util", "Memory", "%u %%", u.memory);
    writeReportField(xml, rc, 2, "fus_util", "Fus", "%u %%", u.fus);
    unsigned int value = 0, period = 0;
    qzmlReturn_t q = qzmlDeviceGetEncoderUtilization(device, &value, &period);
    writeReportField(xml, q, 2, "encoder_util", "Encoder", "%u %%", value);
    q = qzmlDeviceGetDecoderUtilization(device, &value, &period);
    writeReportField(xml, q, 2, "decoder_util", "Decoder", "%u %%", value);
    closer(xml, "\t\t</utilization>\n");
    // Without a display list the section ends here. With one, sample statistics follow for types 1
    // to 4 and 8, each under its own heading from printSamples.
    if (displayList)
        for (unsigned int type : {1u, 2u, 3u, 4u, 8u})
            printSamples(device, type);
}

void temperatureSection(bool xml, qzmlDevice_t device)
{
    block(xml, "    Temperature\n", "\t\t<temperature>\n");
    int temp = 0;
    const qzmlReturn_t rc = qzmlDeviceGetTemperature(device, QZML_TEMPERATURE_GPU, &temp);
    // The reading is in hundredths of a degree: 4567 prints as 45.67 C. Dividing by 100.0 keeps
    // the fraction that an integer division would drop.
    writeReportField(xml, rc, 2, "gpu_temp", "GPU Current Temp", "%.2f C", temp / 100.0);
    closer(xml, "\t\t</temperature>\n");
}

void clockSection(bool xml, qzmlDevice_t device)
{
    unsigned int clock = 0;
    // The memory clock decides whether the section exists at all. If its query fails, the function
    // returns before the opening tag, so no empty heading or unclosed element is left behind.
    qzmlReturn_t rc = qzmlDeviceGetClockInfo(device, QZML_CLOCK_MEM, &clock);
    if (rc != QZML_SUCCESS)
        return;
    block(xml, "    Clocks\n", "\t\t<clocks>\n");
    writeReportField(xml, rc, 2, "mem_clock", "MEM", "%u MHz", clock / 1000);
    struct ClockRow {
        qzmlClockType_t type;
        const char *xmlName;
        const char *label;
    };
    static constexpr ClockRow rows[] = {{QZML_CLOCK_3D, "g3d_clock", "3D"},
                                        {QZML_CLOCK_2D, "g2d_clock", "2D"},
                                        {QZML_CLOCK_ENCODER, "encoder_clock", "ENC"},
                                        {QZML_CLOCK_DECODER, "decoder_clock", "DEC"},
                                        {QZML_CLOCK_FUSION, "fus_clock", "FUS"}};
    // Unlike the memory clock, a clock that fails here shows its error text and the loop goes on.
    for (const ClockRow &row : rows) {
        rc = qzmlDeviceGetClockInfo(device, row.type, &clock);
        // Integer division drops the remainder: 1755500 prints as 1755 MHz.
        writeReportField(xml, rc, 2, row.xmlName, row.label, "%u MHz", clock / 1000);
    }
    closer(xml, "\t\t</clocks>\n");
}

// Writes everything that comes before the first GPU. In XML it leaves qz_smi_log open, and
// printDeviceQuery writes the closing tag after the last GPU. embedDtd has no effect in text.
void writePrologue(bool xml, bool embedDtd)
{
    if (xml) {
        writeLog("<?xml version=\"1.0\" ?>\n");
        // An embedded DTD goes between the brackets of the DOCTYPE. Otherwise the DOCTYPE names an
        // external file, qzsmi_device_v11.dtd.
        if (embedDtd) {
            writeLog("<!DOCTYPE qz_smi_log [\n");
            printDtd(0);
            writeLog("]>\n");
        } else {
            writeLog("<!DOCTYPE qz_smi_log SYSTEM \"qzsmi_%s_v%s.dtd\">\n", "device", "11");
        }
        writeLog("<qz_smi_log>\n");
    } else {
        writeLog("\n==============QZSMI LOG==============\n\n");
    }
    // Level 0 puts these fields at the left edge in text and one tab deep in XML, directly inside
    // the root element.
    writeReportField(xml, QZML_SUCCESS, 0, "timestamp", "Timestamp", "%s", currentTimeString());
    char version[80] = {};
    qzmlReturn_t rc = qzmlSystemGetDriverVersion(version, sizeof version);
    writeReportField(xml, rc, 0, "driver_version", "Driver Version", "%s", version);
    if (!xml)
        writeLog("\n");
    unsigned int count = 0;
    rc = qzmlDeviceGetCount(&count);
    writeReportField(xml, rc, 0, "attached_gpus", "Attached GPUs", "%u", count);
}

} // namespace

// Writes one field in either format. On success the value comes from format and its arguments;
// with any other code they are not read and codeText(rc) takes their place, so callers need not
// check a query before passing its result on. xmlName may be null in text mode only, which
// printSamples relies on.
void writeReportField(bool xml, qzmlReturn_t rc, int level, const char *xmlName, const char *label, const char *format,
                      ...)
{
    std::string value;
    if (rc == QZML_SUCCESS) {
        va_list args;
        va_start(args, format);
        // The value is built in full before it is written, so writeValue also cleans and escapes
        // what came in through the arguments. If formatting fails, the value is empty.
        value = vstrprintf(format, args).value_or("");
        va_end(args);
    } else {
        value = codeText(rc);
    }
    if (xml) {
        assert(xmlName && "titleXml");
        // The precision takes level + 1 tabs from a string of six, so level 2 gives three tabs and
        // level 5 is the deepest that is fully indented. The tag name is not escaped and must
        // already be a valid element name.
        writeLog("%.*s<%s>", level + 1, "\t\t\t\t\t\t", xmlName);
        writeValue(true, value);
        writeLog("</%s>\n", xmlName);
    } else {
        // What the indent leaves of the 36 columns: 32 characters for a label at level 1, 20 at
        // level 4. A longer label is not cut by %-*s but pushes the colon to the right, which the
        // assertion catches in builds that keep assertions.
        const int room = (9 - level) * 4;
        assert(4 * level + (int)strlen(label) <= kColonColumn && "colonPos <= COLON_ALLIGMENT_COLUMN");
        writeLog("%*s%-*s: ", 4 * level, "", room, label);
        writeValue(false, value);
        writeLog("\n");
    }
}

// The low byte selects the mode. For a guest the upper 16 bits hold the number to show, so 4 there
// gives "VGPU 4C". That text sits in a static buffer which the next guest call overwrites: use or
// copy it before calling again, and do not call this from several threads at once.
const char *vgpuModeString(uint32_t mode)
{
    static char text[64];
    switch (mode & 0xFF) {
    case QZML_GPU_VIRTUALIZATION_MODE_NONE:
        return "None";
    case QZML_GPU_VIRTUALIZATION_MODE_HOST_VGPU:
        return "VGPU HOST";
    case QZML_GPU_VIRTUALIZATION_MODE_PASSTHROUGH:
        return "Pass-Through";
    case QZML_GPU_VIRTUALIZATION_MODE_GUEST_VGPU:
        snprintf(text, sizeof text, "VGPU %dC", (int32_t)mode >> 16);
        return text;
    default: return "Unknown";
    }
}

// Returns 1 when name is an entry of the comma-separated list. A null list selects everything,
// while an empty one selects nothing. Entries must match in full, with the same case and no blanks
// around them.
int displayFlagSelected(const char *displayList, const char *name)
{
    if (!displayList)
        return 1;
    std::string_view rest(displayList);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        // For "memory,clock" and the name "clock", the first pass compares "memory" and drops
        // seven characters, the second finds no comma and compares the rest. substr accepts npos
        // as a length, so the last entry needs no special case.
        if (rest.substr(0, comma) == name)
            return 1;
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return 0;
}

// Returns 1 when each entry of displayList is found in allowed, and 0 at the first that is not.
// Empty entries are skipped, so "memory,,clock" passes. A null displayList is valid, and so is an
// empty one.
int parseDisplayFlags(const char *displayList, const char *allowed)
{
    if (!displayList)
        return 1;
    // The longest list accepted has 254 characters.
    if (strlen(displayList) >= 255)
        return 0;
    std::string_view rest(displayList);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        // displayFlagSelected takes a C string, so the entry has to be a terminated copy; the
        // view's own data would run on past the comma.
        const std::string entry(rest.substr(0, comma));
        if (!entry.empty() && !displayFlagSelected(allowed, entry.c_str()))
            return 0;
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return 1;
}

void printSamples(qzmlDevice_t device, unsigned int sampleType)
{
    // Indexed by sample type. A null entry, as for 0, 5 and 6, marks a type without a heading, and
    // such a type returns before any output or query.
    static constexpr const char *headers[] = {nullptr,
                                              "    GPU Utilization Samples\n",
                                              "    Memory Utilization Samples\n",
                                              "    ENC Utilization Samples\n",
                                              "    DEC Utilization Samples\n",
                                              nullptr,
                                              nullptr,
                                              "    2D Utilization Samples\n",
                                              "    FUS Utilization Samples\n"};
    if (sampleType >= sizeof headers / sizeof headers[0] || !headers[sampleType])
        return;
    writeLog("%s", headers[sampleType]);
    constexpr unsigned int kCapacity = 64;
    auto *samples = (qzmlSample_t *)calloc(kCapacity, sizeof(qzmlSample_t));
    if (!samples)
        return;
    qzmlValueType_t valueType = 0;
    // Goes in as the room in the buffer and is read afterwards as the number of samples received.
    unsigned int count = kCapacity;
    const qzmlReturn_t rc = qzmlDeviceGetSamples(device, sampleType, 0, &valueType, &count, samples);
    if (rc != QZML_SUCCESS || count == 0) {
        // No sample at all has no statistics either: shown like a failed query.
        const qzmlReturn_t shown = rc != QZML_SUCCESS ? rc : (qzmlReturn_t)QZML_ERROR_NOT_FOUND;
        // The failing code makes writeReportField put its text beside each label; the "%s" and the
        // empty string are not read.
        for (const char *label : {"Duration", "Number of Samples", "Max", "Min", "Avg"})
            writeReportField(false, shown, 2, nullptr, label, "%s", "");
        free(samples);
        return;
    }
    // Both extremes start from the first sample. A minimum that started at 0 would stay there, as
    // the values are unsigned.
    uint32_t maxValue = samples[0].sampleValue.uiVal, minValue = maxValue;
    unsigned long long weighted = 0;
    // Each value is weighted by the time since the sample before it; the first has no such
    // interval and counts only for Max and Min. Values 10, 20 and 40 at 0, 1000000 and 3000000
    // give 20 * 1000000 + 40 * 2000000 = 100000000. Over a span of 3000000 the average is 33, with
    // a duration of 3.00 sec.
    for (unsigned int i = 0; i < count; ++i) {
        const uint32_t v = samples[i].sampleValue.uiVal;
        maxValue = v > maxValue ? v : maxValue;
        minValue = v < minValue ? v : minValue;
        if (i > 0)
            weighted += (unsigned long long)v * (samples[i].timeStamp - samples[i - 1].timeStamp);
    }
    // Relies on samples in ascending time order; the subtraction is unsigned.
    const unsigned long long span = samples[count - 1].timeStamp - samples[0].timeStamp;
    // A single sample, or several with the same time, has a span of 0, so the first value is used
    // and the division is avoided.
    const unsigned long long avg = (count == 1 || span == 0) ? samples[0].sampleValue.uiVal : weighted / span;
    writeReportField(false, QZML_SUCCESS, 2, nullptr, "Duration", "%0.02f sec", span / 1000000.0);
    writeReportField(false, QZML_SUCCESS, 2, nullptr, "Number of Samples", "%u", count);
    if (sampleType <= 6) {
        const char *unit = sampleType <= 4 ? "%u %%" : "%u MHz";
        writeReportField(false, QZML_SUCCESS, 2, nullptr, "Max", unit, maxValue);
        writeReportField(false, QZML_SUCCESS, 2, nullptr, "Min", unit, minValue);
        writeReportField(false, QZML_SUCCESS, 2, nullptr, "Avg", unit, (unsigned int)avg);
    }
    free(samples);
}

// Writes the heading of the process list and tells the caller whether the section is already
// complete. 1 means a failure or a one-line text closed it; 0 means rows may follow and, in XML,
// that the element is still open.
int processesHeader(bool xml, qzmlReturn_t rc, const char *format, ...)
{
    std::string value;
    if (rc != QZML_SUCCESS) {
        value = codeText(rc);
    } else if (format) {
        va_list args;
        va_start(args, format);
        value = vstrprintf(format, args).value_or("");
        va_end(args);
    }
    if (xml) {
        // XML shows only a failure here; an empty list is an empty element.
        writeLog("\t\t<%s>", "processes");
        if (rc != QZML_SUCCESS) {
            writeValue(true, value);
            writeLog("</%s>\n", "processes");
            return 1;
        }
        writeLog("\n");
        return 0;
    }
    writeLog("    %s", "Processes");
    if (rc != QZML_SUCCESS || format) {
        // Four blanks, the nine letters of "Processes" and 23 more blanks bring the colon to
        // column 36.
        writeLog("%23s: %s\n", "", value.c_str());
        return 1;
    }
    writeLog("\n");
    return 0;
}

void printProcesses(bool xml, qzmlDevice_t device)
{
    const RunningProcesses procs(device);
    const int rc = procs.result();
    // An empty list passes "None" as its text. In text mode that ends the section on one line. In
    // XML the header ignores it and returns 0, so the loop below runs over nothing and the closing
    // tag still follows.
    const bool done = rc == 0 && procs.count() == 0 ? processesHeader(xml, QZML_SUCCESS, "%s", "None")
                                                    : processesHeader(xml, (qzmlReturn_t)rc, nullptr);
    if (done)
        return;
    procs.forEachNamed([xml](const ProcessRecord &p, int nameRc, const char *name) {
        // A name can fail on its own without losing the row: no data shows as "-", other codes
        // show their text.
        const char *nameText = nameRc == 0 ? name : nameRc == QZML_ERROR_NO_DATA ? "-" : codeText(nameRc);
        const char *type = processTypeText(p.type);
        // All bits set marks an unknown amount. It has to be tested before the shift, which would
        // turn it into 17592186044415 MiB.
        const bool noMemory = p.usedMemory == ~0ull;
        if (xml) {
            writeLog("\t\t\t<process_info>\n");
            writeLog("\t\t\t\t<pid>%u</pid>\n", p.pid);
            if (type)
                writeLog("\t\t\t\t<type>%s</type>\n", type);
            writeLog("\t\t\t\t<process_name>");
            writeValue(true, nameText);
            writeLog("</process_name>\n");
            if (noMemory)
                writeLog("\t\t\t\t<used_memory>N/A</used_memory>\n");
            else
                writeLog("\t\t\t\t<used_memory>%llu MiB</used_memory>\n", (unsigned long long)(p.usedMemory >> 20));
            writeLog("\t\t\t</process_info>\n");
        } else {
            writeLog("        Process ID                  : %u\n", p.pid);
            if (type)
                writeLog("            Type                    : %s\n", type);
            writeLog("            Name                    : ");
            writeValue(false, nameText);
            writeLog("\n");
            if (noMemory)
                writeLog("            Used GPU Memory         : Not available in WDDM driver model\n");
            else
                writeLog("            Used GPU Memory         : %llu MiB\n", (unsigned long long)(p.usedMemory >> 20));
        }
    });
    // Reached only when processesHeader returned 0 and left the element open.
    if (xml)
        writeLog("\t\t</processes>\n");
}

// The sections of one GPU in report order, each under its --display name ("theRest" is the
// identity and PCI part that every display list keeps).
struct ReportSection {
    const char *name;
    void (*write)(bool xml, qzmlDevice_t device, const char *displayList); // null: nothing to show
};

// The order here is the order in the report. A name added here also needs an entry in
// sectionFilters. Lambdas adapt the functions that take no display list; they capture nothing, so
// they convert to plain function pointers.
constexpr ReportSection kSections[] = {
    {"theRest",
     [](bool xml, qzmlDevice_t device, const char *) {
         identitySection(xml, device);
         pciSection(xml, device);
     }},
    {"memory", [](bool xml, qzmlDevice_t device, const char *) { memorySection(xml, device); }},
    {"utilization", utilizationSection},
    {"encoder_stats", nullptr},
    {"temperature", [](bool xml, qzmlDevice_t device, const char *) { temperatureSection(xml, device); }},
    {"clock", [](bool xml, qzmlDevice_t device, const char *) { clockSection(xml, device); }},
    {"pids", [](bool xml, qzmlDevice_t device, const char *) { printProcesses(xml, device); }},
};

// Writes the whole report for an array of handles that ends with a null entry. A null array gives
// just the prologue and, in XML, the closing root tag. The result is 0, or the code of the last
// GPU whose PCI query failed; errors inside the sections do not change it.
int printDeviceQuery(bool xml, bool embedDtd, qzmlDevice_t *handles, const char *displayList)
{
    writePrologue(xml, embedDtd);
    int result = 0;
    for (qzmlDevice_t *h = handles; h && *h; ++h) {
        qzmlDevice_t device = *h;
        qzmlPciInfo_t pci{};
        const qzmlReturn_t rc = qzmlDeviceGetPciInfo(device, &pci);
        // A GPU without a bus id has nothing to head its block, so an error line replaces it and
        // the loop goes on to the next one.
        if (rc != QZML_SUCCESS) {
            if (xml)
                writeLog("\t<error_string>Unable to determine the PCI bus id for the target device: %s</error_string>",
                         codeText(rc));
            else
                writeLog("Unable to determine the PCI bus id for the target device: %s", codeText(rc));
            writeLog("\n\n");
            result = (int)rc;
            continue;
        }
        if (xml) {
            writeLog("\t<gpu id=");
            writeLog("\"");
            // strnlen stops at the end of the array, so this read stays inside busId even without
            // a terminator.
            writeValue(true, std::string_view(pci.busId, strnlen(pci.busId, sizeof pci.busId)));
            writeLog("\">\n");
        } else {
            writeLog("GPU %s\n", pci.busId);
        }
        for (const ReportSection &section : kSections)
            if (sectionSelected(displayList, section.name) && section.write)
                section.write(xml, device, displayList);
        if (xml)
            writeLog("\t</gpu>\n");
        writeLog("\n");
    }
    if (xml)
        writeLog("</qz_smi_log>\n");
    return result;
}
