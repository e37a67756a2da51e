// What the vgpu sub-command prints about vGPUs: the utilisation tables of -u and -p, the report
// of -q, the type lists of -s and -ca and the summary table.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "output.h"
#include "quit.h"
#include "qz_vendor.h"
#include "report.h"
#include "report_writer.h"
#include "tag_template.h"
#include "text.h"
#include "timelib.h"
#include "util.h"
#include "vgpu_internal.h"

namespace {

// One labelled line, its colon at column 36.
#define VGPU_FIELD(level, label, ...) writeReportField(false, QZML_SUCCESS, (level), nullptr, (label), __VA_ARGS__)

// Fills the low 16 bits of the "Device ID" line in printTypeDetails.
constexpr unsigned int kVgpuTypeVendorId = QZ_PCI_VENDOR_ID;

// The text between "<" and ">" is a tag that replaceTag looks up by its opening characters, such
// as "<SMIV". A tag renamed here must be renamed in printVgpuSummaryHeader too.
constexpr const char *kSummaryHeader =
    "<TIME STAMP                   >\n"
    "+-----------------------------------------------------------------------------+\n"
    "| GPU-SMI <SMIV               >           Driver Version: <DRIVER      >      |\n"
    "|---------------------------------+------------------------------+------------+\n"
    "| GPU  Name                       | Bus-Id                       | GPU-Util   |\n"
    "|      vGPU ID         Type       | VM  Name                     | 3D-Util    |\n"
    "|=================================+==============================+============|\n";
constexpr const char *kGpuRow = "| <N > <GPUNAME                >  | <BUS ID                    > |    <GPUU>  |\n";
// "<VGPU ID", "<VGPUNAME" and "<VGPUU" share their first letters, so printVgpuRow passes enough of
// each to tell them apart.
constexpr const char *kVgpuRow = "|      <VGPU ID      > <VGPUNAME> |   <VM NAME          >        |    <VGPUU> |\n";
constexpr const char *kErrorRow = "|      <ERR >                                                                 |\n";
constexpr const char *kGpuSeparator =
    "+---------------------------------+------------------------------+------------+\n";

// Writes a heading that has no value of its own; the level 3 fields written after it are its
// entries.
void sectionTitle(const char *label)
{
    writeLog("        %s\n", label);
}

// The start of the window as microseconds since 1970: a window of 2 s gives the current time minus
// 2000000. The product is formed in 64 bits, since 4295 s already exceeds 32 bits in microseconds.
uint64_t lastSeenFor(uint32_t windowSec)
{
    return timelib_usecSince1970() - (uint64_t)windowSec * 1000000ULL;
}

struct Samples {
    qz::Malloced<qzmlVgpuInstanceUtilizationSample_t[]> array;
    unsigned int count = 0;

    // The pointer leads into array and is valid only as long as this object keeps it. If an id
    // occurs more than once, the first sample is used.
    const qzmlVgpuInstanceUtilizationSample_t *of(qzmlVgpuInstance_t id) const
    {
        for (unsigned int i = 0; i < count; ++i)
            if (array[i].vgpuInstance == id)
                return &array[i];
        return nullptr;
    }
};

// The vGPU utilisation samples of the last window seconds.
qzmlReturn_t fetchSamples(qzmlDevice_t device, Samples *out, uint32_t windowSec)
{
    // Taken once, so that the size query and the fetch ask for the same window.
    const uint64_t lastSeen = lastSeenFor(windowSec);
    qzmlValueType_t type = 0;
    unsigned int count = 0;
    qzmlReturn_t rc = qzmlDeviceGetVgpuUtilization(device, lastSeen, &type, &count, nullptr);
    // Success without a buffer means there was nothing to size: with a count of 0 the board has no
    // samples and out stays empty. A nonzero count here came without data, so it is reported as
    // unsupported.
    if (rc == QZML_SUCCESS)
        return count != 0 ? QZML_ERROR_NOT_SUPPORTED : QZML_SUCCESS;
    // This status is the expected answer of the size query; count then holds the number of
    // elements to allocate.
    if (rc != QZML_ERROR_INSUFFICIENT_SIZE)
        return rc;
    auto array = allocArray<qzmlVgpuInstanceUtilizationSample_t>(count);
    if (!array)
        return QZML_ERROR_UNKNOWN;
    // count goes in as the capacity and is read back afterwards, because the number of samples can
    // differ from the one announced.
    rc = qzmlDeviceGetVgpuUtilization(device, lastSeen, &type, &count, array.get());
    if (rc != QZML_SUCCESS)
        return rc;
    // out is changed only after both calls succeeded, so on any failure the caller's Samples keeps
    // what it had.
    out->array = std::move(array);
    out->count = count;
    return QZML_SUCCESS;
}

// Gives the percentage as a signed int to match the %d columns of the callers.
int low32(const qzmlValue_t &v)
{
    return (int)v.uiVal;
}

} // namespace

void printUtilizationHeader()
{
    // The "#" takes the column that the data rows fill with a space. The widths 4, 11 and four
    // times 6 must match those in printUtilizationRows, or the columns drift apart.
    writeLog("#%*s%*s%*s%*s%*s%*s\n", 4, "GPU", 11, "vGPU", 6, "sm", 6, "mem", 6, "enc", 6, "dec");
    writeLog("#%*s%*s%*s%*s%*s%*s\n", 4, "Idx", 11, "Id", 6, "%", 6, "%", 6, "%", 6, "%");
}

// A board whose index or samples can't be read gets no row at all; one that was read but has no
// samples gets a row of dashes.
void printUtilizationRows(qzmlDevice_t device, uint32_t windowSec)
{
    unsigned int index = 0;
    if (qzmlDeviceGetIndex(device, &index) != QZML_SUCCESS)
        return;
    Samples samples;
    if (fetchSamples(device, &samples, windowSec) != QZML_SUCCESS)
        return;
    if (samples.count == 0) {
        writeLog(" %*d%*s%*s%*s%*s%*s\n", 4, (int)index, 11, "-", 6, "-", 6, "-", 6, "-", 6, "-");
        return;
    }
    for (unsigned int i = 0; i < samples.count; ++i) {
        const qzmlVgpuInstanceUtilizationSample_t &s = samples.array[i];
        writeLog(" %*d%*u%*d%*d%*d%*d\n", 4, (int)index, 11, s.vgpuInstance, 6, low32(s.usage3d), 6,
                 low32(s.usageMemory), 6, low32(s.usageEnc), 6, low32(s.usageDec));
    }
}

void printProcessHeader()
{
    // The negative width left-aligns the last column in 16 characters, as the rows do with the
    // process name.
    writeLog("#%*s%*s%*s%*s%*s%*s%*s   %*s\n", 4, "GPU", 11, "vGPU", 11, "process", 6, "sm", 6, "mem", 6, "enc", 6,
             "dec", -16, "process");
    writeLog("#%*s%*s%*s%*s%*s%*s%*s   %*s\n", 4, "Idx", 11, "Id", 11, "Id", 6, "%", 6, "%", 6, "%", 6, "%", -16,
             "name");
}

// Uses the same size query and fetch as fetchSamples, but on per-process samples. A failed query
// prints nothing, while an empty result or a failed allocation prints one row of dashes.
void printProcessRows(qzmlDevice_t device, uint32_t windowSec)
{
    unsigned int index = 0;
    if (qzmlDeviceGetIndex(device, &index) != QZML_SUCCESS)
        return;
    const auto dashRow = [index] {
        writeLog(" %*d%*s%*s%*s%*s%*s%*s   %*s\n", 4, (int)index, 11, "-", 11, "-", 6, "-", 6, "-", 6, "-", 6, "-", -16,
                 "-");
    };
    const uint64_t lastSeen = lastSeenFor(windowSec);
    unsigned int count = 0;
    qzmlReturn_t rc = qzmlDeviceGetVgpuProcessUtilization(device, lastSeen, &count, nullptr);
    if (rc == QZML_SUCCESS) {
        if (count == 0)
            dashRow();
        return;
    }
    if (rc != QZML_ERROR_INSUFFICIENT_SIZE)
        return;
    auto samples = allocArray<qzmlVgpuProcessUtilizationSample_t>(count);
    if (!samples) {
        dashRow();
        return;
    }
    rc = qzmlDeviceGetVgpuProcessUtilization(device, lastSeen, &count, samples.get());
    if (rc != QZML_SUCCESS)
        return;
    // The list can have become empty since the size query, so the count is checked again.
    if (count == 0) {
        dashRow();
        return;
    }
    for (unsigned int i = 0; i < count; ++i) {
        const qzmlVgpuProcessUtilizationSample_t &s = samples[i];
        // The precision cuts the name at 15 characters, so it fits the 16 wide column whatever its
        // length.
        writeLog(" %*d%*u%*d%*d%*d%*d%*d   %*.15s\n", 4, (int)index, 11, s.vgpuInstance, 11, (int)s.pid, 6,
                 (int)s.usage3d, 6, (int)s.usageMemory, 6, (int)s.usageEnc, 6, (int)s.usageDec, -16, s.processName);
    }
}

namespace {

// Prints one vGPU's part of the report. Most failed queries put a status text in their own line,
// but three end the block early: the type, a guest driver version that is not found, and the
// memory usage. The caller then goes on with the next vGPU.
void printVgpuBlock(qzmlVgpuInstance_t id, const Samples &samples)
{
    VGPU_FIELD(1, "vGPU ID", "%u", id);

    char vmId[80] = "";
    qzmlVgpuVmIdType_t kind = QZML_VGPU_VM_ID_NUMBER;
    qzmlReturn_t rc = qzmlVgpuInstanceGetVmID(id, vmId, sizeof vmId, &kind);
    // The label follows the kind of id: "VM Name" for a name, "VM UUID" for a UUID, otherwise "VM
    // ID". A failed query also lands on "VM ID", with the status text as its value.
    if (rc == QZML_SUCCESS && kind == QZML_VGPU_VM_ID_NAME)
        VGPU_FIELD(2, "VM Name", "%s", vmId);
    else
        VGPU_FIELD(2, rc == QZML_SUCCESS && kind == QZML_VGPU_VM_ID_UUID ? "VM UUID" : "VM ID", "%s",
                   rc == QZML_SUCCESS ? vmId : statusCellText(rc));

    // The name and the framebuffer size are looked up by type, so without it the block stops here.
    unsigned int type = 0;
    if (qzmlVgpuInstanceGetType(id, &type) != QZML_SUCCESS)
        return;
    char name[64] = "";
    unsigned int size = sizeof name;
    rc = qzmlVgpuTypeGetName(type, name, &size);
    VGPU_FIELD(2, "vGPU Name", "%s", rc == QZML_SUCCESS ? name : statusCellText(rc));
    VGPU_FIELD(2, "vGPU Type", "%u", type);

    char pciId[64] = "";
    rc = qzmlVgpuInstanceGetPciId(id, pciId);
    VGPU_FIELD(2, "vGPU BusId", "%s", rc == QZML_SUCCESS ? pciId : statusCellText(rc));

    char uuid[80] = "";
    rc = qzmlVgpuInstanceGetVgpuUUID(id, uuid, sizeof uuid);
    VGPU_FIELD(2, "vGPU UUID", "%s", rc == QZML_SUCCESS ? uuid : statusCellText(rc));

    char version[64] = "";
    rc = qzmlVgpuInstanceGetVmDriverVersion(id, version, sizeof version);
    VGPU_FIELD(2, "Guest KMD Version", "%s", rc == QZML_SUCCESS ? version : statusCellText(rc));
    // Other failures of this query only show in the line above, and the block continues.
    if (rc == QZML_ERROR_NOT_FOUND)
        return;

    unsigned int limit = 0;
    rc = qzmlVgpuInstanceGetFrameRateLimit(id, &limit);
    // A limit of 0 is shown as "N/A" and not as "0 FPS".
    if (rc != QZML_SUCCESS)
        VGPU_FIELD(2, "Frame Rate Limit", "%s", statusCellText(rc));
    else if (limit == 0)
        VGPU_FIELD(2, "Frame Rate Limit", "%s", "N/A");
    else
        VGPU_FIELD(2, "Frame Rate Limit", "%u FPS", limit);

    sectionTitle("FB Memory Usage");
    unsigned long long total = 0;
    // The total belongs to the vGPU type, the usage below to this instance. Shifting by 20 turns
    // bytes into MiB: 1073741824 becomes 1024.
    rc = qzmlVgpuTypeGetFramebufferSize(type, &total);
    if (rc == QZML_SUCCESS) {
        VGPU_FIELD(3, "Total", "%llu MiB", total >> 20);
    } else {
        VGPU_FIELD(3, "Total", "%s", statusCellText(rc));
        // With the total at 0, any nonzero usage exceeds it and "Free" becomes "N/A".
        total = 0;
    }
    unsigned long long used = 0;
    rc = qzmlVgpuInstanceGetFbUsage(id, &used);
    // Without the usage there is no free amount either, so both lines carry the status, and the
    // utilization and encoder sections are left out.
    if (rc != QZML_SUCCESS) {
        VGPU_FIELD(3, "Used", "%s", statusCellText(rc));
        VGPU_FIELD(3, "Free", "%s", statusCellText(rc));
        return;
    }
    VGPU_FIELD(3, "Used", "%llu MiB", used >> 20);
    // The values are unsigned, so subtracting a larger usage would wrap to a huge number. Both are
    // shifted before subtracting so that the printed lines add up: a total of 1024 MiB with 100.5
    // MiB used shows 100 used and 924 free.
    if (used > total)
        VGPU_FIELD(3, "Free", "%s", "N/A");
    else
        VGPU_FIELD(3, "Free", "%llu MiB", (total >> 20) - (used >> 20));

    sectionTitle("Utilization");
    // A vGPU without a sample in the window shows 0 % in the five lines, where the summary table
    // shows "N/A" or "Unknown".
    const qzmlVgpuInstanceUtilizationSample_t *s = samples.of(id);
    VGPU_FIELD(3, "3D", "%d %%", s ? low32(s->usage3d) : 0);
    VGPU_FIELD(3, "2D", "%d %%", s ? low32(s->usage2d) : 0);
    VGPU_FIELD(3, "Memory", "%d %%", s ? low32(s->usageMemory) : 0);
    VGPU_FIELD(3, "Encoder", "%d %%", s ? low32(s->usageEnc) : 0);
    VGPU_FIELD(3, "Decoder", "%d %%", s ? low32(s->usageDec) : 0);

    unsigned int sessions = 0, fps = 0, latency = 0;
    rc = qzmlVgpuInstanceGetEncoderStats(id, &sessions, &fps, &latency);
    sectionTitle("Encoder Stats");
    if (rc == QZML_SUCCESS) {
        VGPU_FIELD(3, "Active Sessions", "%u", sessions);
        VGPU_FIELD(3, "Average FPS", "%u", fps);
        VGPU_FIELD(3, "Average Latency", "%u", latency);
    } else {
        VGPU_FIELD(3, "Active Sessions", "%s", statusCellText(rc));
        VGPU_FIELD(3, "Average FPS", "%s", statusCellText(rc));
        VGPU_FIELD(3, "Average Latency", "%s", statusCellText(rc));
    }
}

// When the PCI query fails, the status text stands in place of the bus id, so the board's part of
// the output still has its first line.
void writeBusIdLine(qzmlDevice_t device)
{
    qzmlPciInfo_t pci{};
    const qzmlReturn_t rc = qzmlDeviceGetPciInfo(device, &pci);
    writeLog("GPU %s\n", rc == QZML_SUCCESS ? pci.busId : statusCellText(rc));
}

} // namespace

// Lists the active vGPUs, fetches the board's samples once and prints a block for each vGPU from
// them. QZML_ERROR_NOT_FOUND from any of these queries leaves just the GPU line; other failures
// end the program with the status.
void printVgpuReport(qzmlDevice_t device, uint32_t windowSec)
{
    writeBusIdLine(device);
    unsigned int count = 0;
    qzmlReturn_t rc = qzmlDeviceGetActiveVgpus(device, &count, nullptr);
    // Success without a buffer means no ids are waiting, so there is no block to print.
    if (rc == QZML_SUCCESS) {
        if (count == 0) {
            VGPU_FIELD(1, "Active vGPUs", "%d", 0);
            writeLog("\n");
        }
        return;
    }
    if (rc == QZML_ERROR_NOT_FOUND)
        return;
    if (rc != QZML_ERROR_INSUFFICIENT_SIZE)
        quit((int)rc, nullptr);
    auto ids = allocArray<qzmlVgpuInstance_t>(count);
    // Passed explicitly, although rc holds the same status at this point.
    if (!ids)
        quit(QZML_ERROR_INSUFFICIENT_SIZE, nullptr);
    rc = qzmlDeviceGetActiveVgpus(device, &count, ids.get());
    if (rc == QZML_ERROR_NOT_FOUND)
        return;
    if (rc != QZML_SUCCESS)
        quit((int)rc, nullptr);
    Samples samples;
    rc = fetchSamples(device, &samples, windowSec);
    if (rc == QZML_ERROR_NOT_FOUND)
        return;
    if (rc != QZML_SUCCESS)
        quit((int)rc, nullptr);
    // Written after the samples arrived, and with the count from the second call, which matches
    // the ids in the array.
    VGPU_FIELD(1, "Active vGPUs", "%u", count);
    for (unsigned int i = 0; i < count; ++i)
        printVgpuBlock(ids[i], samples);
    writeLog("\n");
}

namespace {

// The type's detailed lines; stops silently at the first query that fails.
void printTypeDetails(qzmlDevice_t device, qzmlVgpuTypeId_t type)
{
    // The lines are written as the queries succeed, so a type with a failing query keeps the lines
    // before it. Only the frame rate limit, the last one, shows a status text.
    VGPU_FIELD(1, "vGPU Type ID", "0x%x", type);
    char name[128] = "";
    unsigned int size = sizeof name;
    if (qzmlVgpuTypeGetName(type, name, &size) != QZML_SUCCESS)
        return;
    VGPU_FIELD(2, "Name", "%s", name);
    char typeClass[128] = "";
    // The name query got size by pointer and may have changed it, so it is set again to the
    // capacity of the next buffer.
    size = sizeof typeClass;
    if (qzmlVgpuTypeGetClass(type, typeClass, &size) != QZML_SUCCESS)
        return;
    VGPU_FIELD(2, "Class", "%s", typeClass);
    unsigned int maxInstances = 0;
    if (qzmlVgpuTypeGetMaxInstances(device, type, &maxInstances) != QZML_SUCCESS)
        return;
    VGPU_FIELD(2, "Max Instances", "%u", maxInstances);
    unsigned long long deviceId = 0, subsystemId = 0;
    if (qzmlVgpuTypeGetDeviceID(type, &deviceId, &subsystemId) != QZML_SUCCESS)
        return;
    // The shift binds tighter than the "or": a device id of 0x1234 becomes 0x12340000, and the
    // vendor id then fills the lower half.
    VGPU_FIELD(2, "Device ID", "0x%llx", deviceId << 16 | kVgpuTypeVendorId);
    VGPU_FIELD(2, "Sub System ID", "0x%llx", subsystemId);
    unsigned long long fb = 0;
    if (qzmlVgpuTypeGetFramebufferSize(type, &fb) != QZML_SUCCESS)
        return;
    VGPU_FIELD(2, "FB Memory", "%llu MiB", fb >> 20);
    unsigned int heads = 0;
    if (qzmlVgpuTypeGetNumDisplayHeads(type, &heads) != QZML_SUCCESS)
        return;
    VGPU_FIELD(2, "Display Heads", "%u", heads);
    unsigned int x = 0, y = 0;
    // Asks for display 0 alone; the two lines below show its resolution.
    if (qzmlVgpuTypeGetResolution(type, 0, &x, &y) != QZML_SUCCESS)
        return;
    VGPU_FIELD(2, "Maximum X Resolution", "%u", x);
    VGPU_FIELD(2, "Maximum Y Resolution", "%u", y);
    unsigned int limit = 0;
    const qzmlReturn_t rc = qzmlVgpuTypeGetFrameRateLimit(type, &limit);
    if (rc == QZML_SUCCESS)
        VGPU_FIELD(2, "Frame Rate Limit", "%u FPS", limit);
    else
        VGPU_FIELD(2, "Frame Rate Limit", "%s", statusCellText(rc));
}

} // namespace

qzmlReturn_t printVgpuTypes(qzmlDevice_t device, VgpuTypeList list, bool verbose)
{
    unsigned int count = 0;
    qzmlReturn_t rc = list(device, &count, nullptr);
    if ((rc == QZML_SUCCESS || rc == QZML_ERROR_INSUFFICIENT_SIZE) && count == 0) {
        writeLog("No vGPUs found on this device \n");
        return rc;
    }
    if (rc != QZML_ERROR_INSUFFICIENT_SIZE)
        return rc;
    writeBusIdLine(device);
    auto types = allocArray<qzmlVgpuTypeId_t>(count);
    if (!types)
        return rc;
    rc = list(device, &count, types.get());
    if (rc != QZML_SUCCESS)
        return rc;
    if (count == 0) {
        writeLog("\n");
        return QZML_SUCCESS;
    }
    for (unsigned int i = 0; i < count; ++i) {
        if (verbose) {
            printTypeDetails(device, types[i]);
            continue;
        }
        writeLog("%*s", 4, " ");
        char name[64] = "";
        unsigned int size = sizeof name;
        rc = qzmlVgpuTypeGetName(types[i], name, &size);
        writeLog("%*s\n", -15, rc == QZML_SUCCESS ? displayText(name).c_str() : statusCellText(rc));
    }
    writeLog("\n");
    return QZML_SUCCESS;
}

void printVgpuSummaryHeader()
{
    TagTemplate header(kSummaryHeader);
    replaceTag(header, "<TIME STAMP", "%s", currentTimeString());
    replaceTag(header, "<SMIV", "%s", kSmiVersion);
    char driver[128] = "";
    const qzmlReturn_t rc = qzmlSystemGetDriverVersion(driver, sizeof driver);
    replaceTag(header, "<DRIVER", "%s", rc == QZML_SUCCESS ? driver : statusCellText(rc));
    writeLog("%s", header.c_str());
}

void printVgpuErrorRow(qzmlReturn_t status)
{
    TagTemplate row(kErrorRow);
    // Pads short texts to four characters, so "N/A" gets a leading space and "ERR!" fits exactly.
    // "Unknown" is longer and is not cut by the width.
    replaceTag(row, "<ERR", "%4s", status == QZML_SUCCESS ? "" : statusCellText(status));
    writeLog("%s", row.c_str());
}

namespace {

// Each cell has its own query and status, so one failure leaves the other cells of the row intact.
void printGpuRow(qzmlDevice_t device)
{
    TagTemplate row(kGpuRow);
    unsigned int index = 0;
    qzmlReturn_t rc = qzmlDeviceGetIndex(device, &index);
    if (rc == QZML_SUCCESS)
        replaceTag(row, "<N", "%3d", (int)index);
    else
        replaceTag(row, "<N", "%4s", statusCellText(rc));
    char name[64] = "";
    rc = qzmlDeviceGetName(device, name, sizeof name);
    replaceTag(row, "<GPUNAME", "%s", rc == QZML_SUCCESS ? name : statusCellText(rc));
    qzmlPciInfo_t pci{};
    rc = qzmlDeviceGetPciInfo(device, &pci);
    replaceTag(row, "<BUS ID", "%s", rc == QZML_SUCCESS ? pci.busId : statusCellText(rc));
    qzmlUtilization_t util{};
    rc = qzmlDeviceGetUtilizationRates(device, &util);
    // Three digits and the percent sign make four characters, the same as the status text: 7
    // becomes "  7%" and 100 becomes "100%".
    if (rc == QZML_SUCCESS)
        replaceTag(row, "<GPUU", "%3u%%", util.gpu);
    else
        replaceTag(row, "<GPUU", "%4s", statusCellText(rc));
    writeLog("%s", row.c_str());
}

// The part of a type name after its last "-", or the whole name.
const char *shortTypeName(const char *name)
{
    // "AB-12-4C" gives "4C". The result points into name, so name must outlive its use.
    const char *dash = strrchr(name, '-');
    return dash ? dash + 1 : name;
}

void printVgpuRow(qzmlVgpuInstance_t id, const Samples &samples)
{
    TagTemplate row(kVgpuRow);
    char pciId[64] = "";
    qzmlReturn_t rc = qzmlVgpuInstanceGetPciId(id, pciId);
    replaceTag(row, "<VGPU ID", "%s", rc == QZML_SUCCESS ? pciId : statusCellText(rc));

    unsigned int type = 0;
    char name[64] = "";
    unsigned int size = sizeof name;
    rc = qzmlVgpuInstanceGetType(id, &type);
    // The name is asked for only when the type is known; rc then carries whichever failure came
    // first into the cell.
    if (rc == QZML_SUCCESS)
        rc = qzmlVgpuTypeGetName(type, name, &size);
    replaceTag(row, "<VGPUNAME", "%s", rc == QZML_SUCCESS ? shortTypeName(name) : statusCellText(rc));

    char vmId[80] = "";
    qzmlVgpuVmIdType_t kind = QZML_VGPU_VM_ID_NUMBER;
    // Only a real name goes into this column. A VM known by UUID or number shows "Unknown", as
    // does a failed query.
    if (qzmlVgpuInstanceGetVmID(id, vmId, sizeof vmId, &kind) == QZML_SUCCESS && kind == QZML_VGPU_VM_ID_NAME)
        replaceTag(row, "<VM NAME", "%s", vmId);
    else
        replaceTag(row, "<VM NAME", "%4s", "Unknown");

    // Tells two gaps apart: "Unknown" when the board has no samples at all, "N/A" when it has some
    // but none for this vGPU.
    if (samples.count == 0)
        replaceTag(row, "<VGPUU", "%4s", "Unknown");
    else if (const qzmlVgpuInstanceUtilizationSample_t *s = samples.of(id))
        replaceTag(row, "<VGPUU", "%3d%%", low32(s->usage3d));
    else
        replaceTag(row, "<VGPUU", "%4s", "N/A");
    writeLog("%s", row.c_str());
}

} // namespace

// Prints the board's row, then its vGPU rows or one error row, then the separator. Failures stay
// inside the table and are not returned, so the caller can go on with the next board.
void printVgpuSummaryRows(qzmlDevice_t device, uint32_t windowSec)
{
    printGpuRow(device);
    unsigned int count = 0;
    qzmlReturn_t rc = qzmlDeviceGetActiveVgpus(device, &count, nullptr);
    // Success with a count of 0 matches none of the three branches, so a board without vGPUs gets
    // just its own row and the separator.
    if (rc == QZML_SUCCESS && count != 0)
        printVgpuErrorRow(QZML_ERROR_NOT_SUPPORTED);
    else if (rc != QZML_SUCCESS && rc != QZML_ERROR_INSUFFICIENT_SIZE)
        printVgpuErrorRow(rc);
    else if (rc == QZML_ERROR_INSUFFICIENT_SIZE) {
        auto ids = allocArray<qzmlVgpuInstance_t>(count);
        if (!ids) {
            // Shows as "Unknown" through statusCellText.
            printVgpuErrorRow(QZML_ERROR_UNKNOWN);
        } else if ((rc = qzmlDeviceGetActiveVgpus(device, &count, ids.get())) != QZML_SUCCESS) {
            printVgpuErrorRow(rc);
        } else {
            Samples samples;
            fetchSamples(device, &samples, windowSec); // without samples the column shows "Unknown"
            for (unsigned int i = 0; i < count; ++i)
                printVgpuRow(ids[i], samples);
        }
    }
    writeLog("%s", kGpuSeparator);
}
