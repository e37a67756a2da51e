// Summary table: templates whose placeholders are overwritten in place, so every line
// keeps its 79 characters.
#include "summary.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "output.h"
#include "quit.h"
#include "util.h"
#include "processes.h"
#include "report_writer.h"
#include "tag_template.h"
#include "text.h"

namespace {

// Prints a fixed-width table of the GPUs and the processes running on them. printSummary drives
// it: the header, a pair of lines per board, then a second pass over the same handles for the
// process rows under one shared heading. Each part copies a constant template into a TagTemplate,
// queries the library, puts the answer or a short failure text into the placeholders and sends the
// result through writeLog. A failed query therefore costs one cell, not the table, though a board
// whose index cannot be read for its process rows ends the program. No state is kept between
// calls.
constexpr const char *kHeader =
    "<TIME STAMP                   >\n"
    "+-----------------------------------------------------------------------------+\n"
    "| QZ-SMI: <SMIV                 >     Driver: <DRIVER  >                      |\n"
    "|-------------------------------+----------------------+----------------------+\n"
    "| GPU  Name        Driver-Model | Bus-Id        Disp.A |                Vbios |\n"
    "| Fan  Temp        Pwr:Usage/Cap|         Memory-Usage |             GPU-Util |\n"
    "|===============================+======================+======================|\n";

// Both lines of a board form one template, so they are filled together and written in a single
// call. A placeholder's width, brackets included, is the room its value gets.
constexpr const char *kGpuRows =
    "| <N > <GPUNAME     >   <DM   > | <BUS ID        ><DP> |    <VBIOS          > |\n"
    "|<FA > <TEM >      <PU > / <PL> | <MEMORY USAGE      > |                <GPUU>|\n";

constexpr const char *kProcessRow =
    "|  <N>  <PID   >  <T   >  <PNAME                                   > <PMEM  > |\n";

constexpr const char *kGpuSeparator =
    "+-------------------------------+----------------------+----------------------+\n";

constexpr const char *kProcessHead =
    "                                                                               \n"
    "+-----------------------------------------------------------------------------+\n"
    "| Processes:                                                       GPU Memory |\n"
    "|  GPU       PID   Type   Process name                             Usage      |\n"
    "|=============================================================================|\n";

constexpr const char *kNoProcesses =
    "|  Not Supported                                                              |\n";

constexpr const char *kClosing =
    "+-----------------------------------------------------------------------------+\n";

// Both texts fit the narrowest GPU cells, which are four characters wide. A missing feature or
// object reads as N/A, and other failures as ERR!.
const char *shortError(qzmlReturn_t rc)
{
    return rc == QZML_ERROR_NOT_SUPPORTED || rc == QZML_ERROR_NOT_FOUND ? "N/A" : "ERR!";
}

} // namespace

void printSummaryHeader()
{
    TagTemplate text(kHeader);
    replaceTag(text, "<TIME STAMP", "%s", currentTimeString());
    replaceTag(text, "<SMIV", "%s", kSmiVersion);
    char driver[128] = {};
    const qzmlReturn_t rc = qzmlSystemGetDriverVersion(driver, sizeof driver);
    replaceTag(text, "<DRIVER", "%s", rc == QZML_SUCCESS ? driver : shortError(rc));
    writeLog("%s", text.c_str());
}

void printSummaryGpuRows(qzmlDevice_t device)
{
    TagTemplate t(kGpuRows);
    qzmlReturn_t rc;

    unsigned int index = 0;
    if ((rc = qzmlDeviceGetIndex(device, &index)) == QZML_SUCCESS)
        replaceTag(t, "<N", "%3d", (int)index);
    else
        replaceTag(t, "<N", "%s", shortError(rc));

    char name[64] = {};
    if ((rc = qzmlDeviceGetName(device, name, sizeof name)) == QZML_SUCCESS) {
        // The low byte holds the mode and the upper half a size that is appended to the name:
        // 0x40000 plus the guest vGPU mode gives "<name>-4C". The signed cast makes a value with
        // its top bit set negative, so it fails the test and the plain name is shown.
        qzmlGpuVirtualizationMode_t mode = 0;
        qzmlDeviceGetVirtualizationMode(device, &mode);
        if ((mode & 0xFF) == QZML_GPU_VIRTUALIZATION_MODE_GUEST_VGPU && (int32_t)mode >> 16 > 0)
            replaceTag(t, "<GPUNAME", "%s-%dC", name, (int32_t)mode >> 16);
        else
            replaceTag(t, "<GPUNAME", "%s", name);
    } else {
        replaceTag(t, "<GPUNAME", "%s", shortError(rc));
    }

    // The precision stops the copy at sixteen characters, exactly the width of the bus id field.
    qzmlPciInfo_t pci{};
    if ((rc = qzmlDeviceGetPciInfo(device, &pci)) == QZML_SUCCESS)
        replaceTag(t, "<BUS ID", "%.16s", pci.busIdLegacy);
    else
        replaceTag(t, "<BUS ID", "%s", shortError(rc));

    char model[8] = {};
    rc = qzmlDeviceGetDriverModel(device, model, sizeof model);
    replaceTag(t, "<DM", "%s", rc == QZML_SUCCESS ? model : shortError(rc));

    qzmlEnableState_t active = 0;
    rc = qzmlDeviceGetDisplayActive(device, &active);
    replaceTag(t, "<DP", "%4s", rc == QZML_SUCCESS ? (active == 1 ? "On" : "Off") : shortError(rc));

    char vbios[32] = {};
    rc = qzmlDeviceGetVbiosVersion(device, vbios, sizeof vbios);
    replaceTag(t, "<VBIOS", "%s", rc == QZML_SUCCESS ? vbios : shortError(rc));

    // This variable is reused for the fan, the power draw and the power limit. Each is printed
    // only in its own success branch, so an earlier reading cannot show up in a later cell.
    unsigned int value = 0;
    if ((rc = qzmlDeviceGetFanSpeed(device, &value)) == QZML_SUCCESS)
        replaceTag(t, "<FA", "%3d%%", (int)value);
    else
        replaceTag(t, "<FA", "%4s", shortError(rc));

    // The reading is in hundredths of a degree: 4550 prints as 45.50C, which fills the six
    // characters of the field.
    int temp = 0;
    if ((rc = qzmlDeviceGetTemperature(device, QZML_TEMPERATURE_GPU, &temp)) == QZML_SUCCESS)
        replaceTag(t, "<TEM", "%.2fC", temp / 100.0);
    else
        replaceTag(t, "<TEM", "%4s", shortError(rc));

    // The library reports power in whole watts.
    if ((rc = qzmlDeviceGetPowerUsage(device, &value)) == QZML_SUCCESS)
        replaceTag(t, "<PU", "%3uW", value);
    else
        replaceTag(t, "<PU", "%4s", shortError(rc));
    if ((rc = qzmlDeviceGetEnforcedPowerLimit(device, &value)) == QZML_SUCCESS)
        replaceTag(t, "<PL", "%3uW", value);
    else
        replaceTag(t, "<PL", "%4s", shortError(rc));

    // Shifting by 20 turns bytes into whole MiB, rounding down: 8589934592 becomes 8192. The
    // format yields exactly the field's 20 characters for values of up to five digits. This field
    // is wide enough for a fuller error text than the short cells get.
    qzmlMemory_t mem{};
    if ((rc = qzmlDeviceGetMemoryInfo(device, &mem)) == QZML_SUCCESS)
        replaceTag(t, "<MEMORY USAGE", " %5lluMiB / %5lluMiB", mem.used >> 20, mem.total >> 20);
    else
        replaceTag(t, "<MEMORY USAGE", "%s", qzmlErrorString(rc));

    qzmlUtilization_t util{};
    if ((rc = qzmlDeviceGetUtilizationRates(device, &util)) == QZML_SUCCESS)
        replaceTag(t, "<GPUU", "%3d%%", (int)util.gpu);
    else
        replaceTag(t, "<GPUU", "%4s", shortError(rc));

    // The text goes through "%s" because a filled row contains percent signs, which would be read
    // as conversions if it were the format itself.
    writeLog("%s", t.c_str());
}

// Returns the process count, or -1 after printing one error row. The caller only tests for
// nonzero, so an error row also counts as output.
int printSummaryProcesses(qzmlDevice_t device)
{
    unsigned int index = 0;
    if (qzmlDeviceGetIndex(device, &index) != QZML_SUCCESS)
        quit(QZML_ERROR_UNKNOWN, "Internal error\n");
    const RunningProcesses procs(device);
    if (const int rc = procs.result(); rc != 0) {
        TagTemplate row(kProcessRow);
        if (rc == QZML_ERROR_NOT_SUPPORTED)
            replaceTag(row, "<PNAME", "%s", qzmlErrorString(rc));
        else
            replaceTag(row, "<PNAME", "ERROR: %s", qzmlErrorString(rc));
        replaceTag(row, "<N", "%3d", (int)index);
        // Empty values blank these cells; an untouched placeholder would print its own tag.
        replaceTag(row, "<PID", "%s", "");
        replaceTag(row, "<T", "%s", "");
        replaceTag(row, "<PMEM", "%s", "");
        writeLog("%s", row.c_str());
        return -1;
    }
    procs.forEachNamed([index](const ProcessRecord &p, int nameRc, const char *name) {
        TagTemplate row(kProcessRow);
        if (nameRc == 0) {
            // Keep the end of a long path: "..." and its last characters.
            const size_t width = row.width("<PNAME");
            // The path is shortened here because replaceTag would cut its end, where the program
            // name stands. With a width of 42 and 50 characters, the first 50 - 39 = 11 are
            // dropped and "..." plus the last 39 fill the field. Lengths are in characters, while
            // utf8Head turns the number to drop into a position for substr. The width must be read
            // before the field is filled, as it is 0 afterwards.
            std::string shown = displayText(name);
            if (const size_t length = utf8Length(shown); length > width)
                shown = "..." + shown.substr(utf8Head(shown, length - (width - 3)));
            replaceTag(row, "<PNAME", "%s", shown.c_str());
        } else {
            replaceTag(row, "<PNAME", "%s", nameRc == QZML_ERROR_NO_DATA ? "-" : qzmlErrorString(nameRc));
        }
        replaceTag(row, "<N", "%3d", (int)index);
        replaceTag(row, "<PID", "%8d", (int)p.pid);
        if (const char *type = processTypeText(p.type))
            replaceTag(row, "<T", "%5s", type);
        // All bits set marks a usage that is not known, so it must be caught before the shift
        // turns it into a huge number.
        if (p.usedMemory == ~0ull)
            replaceTag(row, "<PMEM", "%s", "N/A");
        else
            replaceTag(row, "<PMEM", "%5lluMiB", (unsigned long long)(p.usedMemory >> 20));
        writeLog("%s", row.c_str());
    });
    return (int)procs.count();
}

// The handles end with a null entry, and a null array counts as no boards. The result is 0
// whatever the single queries returned.
int printSummary(qzmlDevice_t *handles)
{
    printSummaryHeader();
    for (qzmlDevice_t *h = handles; h && *h; ++h) {
        printSummaryGpuRows(*h);
        writeLog("%s", kGpuSeparator);
    }
    writeLog("%s", kProcessHead);
    bool anyRows = false;
    // The call stands left of the || on purpose: with anyRows first, short-circuiting would skip
    // the rows of every board after the first one that printed something.
    for (qzmlDevice_t *h = handles; h && *h; ++h)
        anyRows = printSummaryProcesses(*h) != 0 || anyRows;
    if (!anyRows)
        writeLog("%s", kNoProcesses);
    writeLog("%s", kClosing);
    return 0;
}
