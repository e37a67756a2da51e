// The properties --query-gpu= can show: one row each, and one getter per library query.
#include <initializer_list>

#include "util.h"
#include "query_fields.h"

namespace {

// One library text into every field named after it; the buffer ends in a NUL whatever the query wrote.
template <unsigned int Size, class Query>
void textFields(Query query, std::initializer_list<const char *> names)
{
    // The array starts zeroed, so a query that fails without writing leaves an empty text instead
    // of stack garbage, and its code still goes out with each name. Size is named at the call, as
    // in textFields<80>, and sets both the array and the length told to the query, so the two
    // cannot drift apart.
    char text[Size] = {};
    const qzmlReturn_t rc = query(text, Size);
    text[Size - 1] = '\0';
    // One query serves the whole list, so each name gets the same text and the same code. The text
    // is passed through "%s" and never as the format itself, so a percent sign in it is printed as
    // it stands.
    for (const char *name : names)
        reporting_setValue(rc, name, "%s", text);
}

// No library query stands behind the time, so it goes out with a fixed success code. The unnamed
// device parameter is there only so that the function fits FieldGetter.
void getTimestamp(qzmlDevice_t)
{
    reporting_setValue(QZML_SUCCESS, "timestamp", "%s", localTimestampString());
}

// The driver version belongs to the system and not to a board, so the device is ignored. The
// lambda reduces the library call to the buffer and size pair that textFields hands over; the
// per-device getters capture their device the same way.
void getDriverVersion(qzmlDevice_t)
{
    textFields<80>([](char *t, unsigned int n) { return qzmlSystemGetDriverVersion(t, n); }, {"driver_version"});
}

void getCount(qzmlDevice_t)
{
    // Zeroed first because the value is formatted even when the query fails; without it a failing
    // query could leave an indeterminate number to be read. The other numeric getters start from
    // zero for the same reason.
    unsigned int count = 0;
    const qzmlReturn_t rc = qzmlDeviceGetCount(&count);
    reporting_setValue(rc, "count", "%u", count);
}

// In the GPU table "name" is the row and "gpu_name" its alias, while the supported-clocks table
// has "gpu_name" as the row itself. Setting both lets one getter serve both tables; serial, UUID
// and bus id follow the same pattern.
void getName(qzmlDevice_t d)
{
    textFields<64>([d](char *t, unsigned int n) { return qzmlDeviceGetName(d, t, n); }, {"name", "gpu_name"});
}

void getSerial(qzmlDevice_t d)
{
    textFields<30>([d](char *t, unsigned int n) { return qzmlDeviceGetSerial(d, t, n); }, {"serial", "gpu_serial"});
}

void getUuid(qzmlDevice_t d)
{
    textFields<80>([d](char *t, unsigned int n) { return qzmlDeviceGetUUID(d, t, n); }, {"uuid", "gpu_uuid"});
}

void getVbios(qzmlDevice_t d)
{
    textFields<64>([d](char *t, unsigned int n) { return qzmlDeviceGetVbiosVersion(d, t, n); }, {"vbios_version"});
}

void getPci(qzmlDevice_t d)
{
    // One PCI query feeds each field below, and they share its return code, so they succeed or
    // fail together.
    qzmlPciInfo_t pci{};
    const qzmlReturn_t rc = qzmlDeviceGetPciInfo(d, &pci);
    // The last byte is overwritten before the bus id is used as a "%s" argument, so reading stops
    // inside the array even if the query left it unterminated.
    pci.busId[sizeof pci.busId - 1] = '\0';
    reporting_setValue(rc, "pci.bus_id", "%s", pci.busId);
    reporting_setValue(rc, "gpu_bus_id", "%s", pci.busId);
    // The hex widths are minimums padded with zeros: domain 0 becomes 0x0000 and bus 10 becomes
    // 0x0A. A value with more digits is widened, not cut.
    reporting_setValue(rc, "pci.domain", "0x%04X", pci.domain);
    reporting_setValue(rc, "pci.bus", "0x%02X", pci.bus);
    reporting_setValue(rc, "pci.device", "0x%02X", pci.device);
    reporting_setValue(rc, "pci.device_id", "0x%04X", pci.pciDeviceId);
    reporting_setValue(rc, "pci.sub_device_id", "0x%04X", pci.pciSubSystemId);
}

void getPcieGeneration(qzmlDevice_t d)
{
    unsigned int gen = 0;
    const qzmlReturn_t rc = qzmlDeviceGetCurrPcieLinkGeneration(d, &gen);
    reporting_setValue(rc, "pcie.link.gen.current", "%u", gen);
}

void getIndex(qzmlDevice_t d)
{
    unsigned int index = 0;
    const qzmlReturn_t rc = qzmlDeviceGetIndex(d, &index);
    reporting_setValue(rc, "index", "%u", index);
}

void getFanSpeed(qzmlDevice_t d)
{
    unsigned int speed = 0;
    const qzmlReturn_t rc = qzmlDeviceGetFanSpeed(d, &speed);
    // Only the bare number is stored; the percent sign comes from the unit column of the field's
    // row. A getter that added its own unit would put it in the value as well.
    reporting_setValue(rc, "fan.speed", "%u", speed);
}

void getMemory(qzmlDevice_t d)
{
    qzmlMemory_t mem{};
    const qzmlReturn_t rc = qzmlDeviceGetMemoryInfo(d, &mem);
    // Shifting right by 20 divides by 1048576, turning bytes into the MiB named in the row's unit
    // and dropping the remainder.
    reporting_setValue(rc, "memory.total", "%llu", mem.total >> 20);
    reporting_setValue(rc, "memory.used", "%llu", mem.used >> 20);
    // Free memory is the difference of the two rounded figures, so that used plus free always adds
    // up to the total shown. With 8589934592 bytes in total and 1572864 used, the fields read
    // 8192, 1 and 8191; shifting the byte difference instead would give 8190 and leave the sum one
    // short.
    reporting_setValue(rc, "memory.free", "%llu", (mem.total >> 20) - (mem.used >> 20));
}

void getUtilization(qzmlDevice_t d)
{
    qzmlUtilization_t u{};
    const qzmlReturn_t rc = qzmlDeviceGetUtilizationRates(d, &u);
    reporting_setValue(rc, "utilization.gpu", "%u", u.gpu);
    reporting_setValue(rc, "utilization.memory", "%u", u.memory);
}

void getEncoderStats(qzmlDevice_t d)
{
    unsigned int sessions = 0, fps = 0, latency = 0;
    const qzmlReturn_t rc = qzmlDeviceGetEncoderStats(d, &sessions, &fps, &latency);
    reporting_setValue(rc, "encoder.stats.sessionCount", "%d", (int)sessions);
    reporting_setValue(rc, "encoder.stats.averageFps", "%d", (int)fps);
    reporting_setValue(rc, "encoder.stats.averageLatency", "%d", (int)latency);
}

// Shared body of the three clock getters. The name must be the row name in kGpuTable, since that
// string is what ties the value to its field.
void clockField(qzmlDevice_t d, qzmlClockType_t type, const char *name)
{
    unsigned int kHz = 0;
    const qzmlReturn_t rc = qzmlDeviceGetClockInfo(d, type, &kHz);
    // The integer division turns kHz into the MHz of the row's unit and drops the rest: 1905500
    // becomes 1905.
    reporting_setValue(rc, name, "%u", kHz / 1000);
}

void getGraphicsClock(qzmlDevice_t d) { clockField(d, QZML_CLOCK_GRAPHICS, "clocks.current.graphics"); }
void getMemoryClock(qzmlDevice_t d) { clockField(d, QZML_CLOCK_MEM, "clocks.current.memory"); }
void getVideoClock(qzmlDevice_t d) { clockField(d, QZML_CLOCK_VIDEO, "clocks.current.video"); }

// The supported-clocks rows are filled by the caller when the list has them.
void getNothing(qzmlDevice_t) {}

// The help texts that both tables use are kept as constants, so the same property reads alike in
// either help; texts used by one row stand in the row.
constexpr const char *kTimestampHelp =
    "The timestamp of where the query was made in format \"YYYY/MM/DD HH:MM:SS.msec\".";
constexpr const char *kNameHelp =
    "The official product name of the GPU. This is an alphanumeric string. For all products.";
constexpr const char *kSerialHelp = "This number matches the serial number physically printed on each board. It is "
                                    "a globally unique immutable alphanumeric value.";
constexpr const char *kUuidHelp = "This value is the globally unique immutable alphanumeric identifier of the GPU. "
                                  "It does not correspond to any physical label on the board.";
constexpr const char *kBusIdHelp = "PCI bus id as \"domain:bus:device.function\", in hex.";

// A getter reports by name, so the first string of a row must match a string in its getter
// exactly; renaming one side alone breaks the link without a compile error. Rows that share a
// getter, such as the pci.* rows with getPci, are filled by the same call. Rows with a null getter
// have no value, so code walking the table must test the pointer before calling it.
constexpr FieldRow kGpuTable[] = {
    {"timestamp", {}, nullptr, getTimestamp, kTimestampHelp},
    {"driver_version", {}, nullptr, getDriverVersion,
     "The version of the installed QZ display driver. This is an alphanumeric string."},
    {"count", {}, nullptr, getCount, "The number of QZ GPUs in the system."},
    {"name", {"gpu_name"}, nullptr, getName, kNameHelp},
    {"serial", {"gpu_serial"}, nullptr, getSerial, kSerialHelp},
    {"uuid", {"gpu_uuid"}, nullptr, getUuid, kUuidHelp},
    {"pci.bus_id", {"gpu_bus_id"}, nullptr, getPci, kBusIdHelp},
    {"pci.domain", {}, nullptr, getPci, "PCI domain number, in hex."},
    {"pci.bus", {}, nullptr, getPci, "PCI bus number, in hex."},
    {"pci.device", {}, nullptr, getPci, "PCI device number, in hex."},
    {"pci.device_id", {}, nullptr, getPci, "PCI vendor device id, in hex"},
    {"pci.sub_device_id", {}, nullptr, getPci, "PCI Sub System id, in hex"},
    {"pcie.link.gen.current", {}, nullptr, getPcieGeneration,
     "The current PCI-E link generation. These may be reduced when the GPU is not in use."},
    {"index", {}, nullptr, getIndex, "Zero based index of the GPU. Can change at each boot."},
    {"vbios_version", {}, nullptr, getVbios, "The BIOS of the GPU board."},
    {"fan.speed", {}, "%", getFanSpeed,
     "The fan speed value is the percent of maximum speed that the device's fan is currently intended to run at. "
     "It ranges from 0 to 100 %. Note: The reported speed is the intended fan speed. If the fan is physically "
     "blocked and unable to spin, this output will not match the actual fan speed. Many parts do not report fan "
     "speeds because they rely on cooling via fans in the surrounding enclosure."},
    {"memory", {}, nullptr, nullptr,
     "On-board memory information. Reported total memory is affected by ECC state. If ECC is enabled the total "
     "available memory is decreased by several percent, due to the requisite parity bits. The driver may also "
     "reserve a small amount of memory for internal use, even without active work on the GPU."},
    {"memory.total", {}, "MiB", getMemory, "Total installed GPU memory."},
    {"memory.used", {}, "MiB", getMemory, "Total memory allocated by active contexts."},
    {"memory.free", {}, "MiB", getMemory, "Total free memory."},
    {"utilization", {}, nullptr, nullptr,
     "Utilization rates report how busy each GPU is over time, and can be used to determine how much an "
     "application is using the GPUs in the system."},
    {"utilization.gpu", {}, "%", getUtilization,
     "Percent of time over the past sample period during which one or more kernels was executing on the GPU.\n"
     "The sample period may be between 1 second and 1/6 second depending on the product."},
    {"utilization.memory", {}, "%", getUtilization,
     "Percent of time over the past sample period during which global (device) memory was being read or written.\n"
     "The sample period may be between 1 second and 1/6 second depending on the product."},
    {"encoder.stats", {}, nullptr, nullptr,
     "Encoder stats report number of encoder sessions, average FPS and average latency in ms for given GPUs in the "
     "system."},
    {"encoder.stats.sessionCount", {}, nullptr, getEncoderStats, "Number of encoder sessions running on the GPU."},
    {"encoder.stats.averageFps", {}, nullptr, getEncoderStats, "Average FPS of all sessions running on the GPU."},
    {"encoder.stats.averageLatency", {}, nullptr, getEncoderStats,
     "Average latency in microseconds of all sessions running on the GPU."},
    {"clocks.current.graphics", {"clocks.gr"}, "MHz", getGraphicsClock,
     "Current frequency of graphics (shader) clock."},
    {"clocks.current.memory", {"clocks.mem"}, "MHz", getMemoryClock, "Current frequency of memory clock."},
    {"clocks.current.video", {"clocks.video"}, "MHz", getVideoClock,
     "Current frequency of video encoder/decoder clock."},
    {"clocks.max", {}, nullptr, nullptr, "Maximum frequency at which parts of the GPU are design to run."},
};

// No switch leads here: kept beside the GPU table for the day one does.
constexpr FieldRow kSupportedClockTable[] = {
    {"Supported Clocks", {}, nullptr, nullptr,
     "List of possible memory and graphics clocks combinations that the GPU can operate on (not taking into "
     "account HW brake reduced clocks). These are the only clock combinations that can be passed to "
     "--applications-clocks flag."},
    {"timestamp", {}, nullptr, getTimestamp, kTimestampHelp},
    {"gpu_name", {}, nullptr, getName, kNameHelp},
    {"gpu_bus_id", {}, nullptr, getPci, kBusIdHelp},
    {"gpu_serial", {}, nullptr, getSerial, kSerialHelp},
    {"gpu_uuid", {}, nullptr, getUuid, kUuidHelp},
    {"memory", {"mem"}, "MHz", getNothing, "Memory Clock"},
    {"graphics", {"gr"}, "MHz", getNothing, "Graphics Clock"},
};

} // namespace

// The header declares both spans extern, which gives these const objects external linkage.
// constinit makes the compiler reject any initialiser that would need to run at startup, so static
// objects in other sources can read the spans during their own construction. A span only points at
// its table, which is fine here because the tables have static storage.
constinit const std::span<const FieldRow> kGpuFields{kGpuTable};
constinit const std::span<const FieldRow> kSupportedClockFields{kSupportedClockTable};
