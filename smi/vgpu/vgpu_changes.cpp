// The change actions of the vgpu sub-command: create, remove, reset, display heads, reload from
// the vGPU list file, and the codec scheduler mode and interval. Each ends the program.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "bus_id.h"
#include "config_file.h"
#include "logging.h"
#include "output.h"
#include "quit.h"
#include "qzml_tool.h"
#include "report_writer.h"
#include "return_codes.h"
#include "text.h"
#include "vgpu_internal.h"
#include "vgpu_list_file.h"

namespace {

// Carries out the changes a user asks for on vGPUs and on the codec scheduler of their boards. The
// entry points at the end take the parsed options and the selected boards, print the outcome and
// leave through quit with a status, so control does not come back to their caller. Reset and heads
// run findVgpu and then readUuid, because the library calls need the owner, PCI id and UUID
// together; removal walks a board's vGPUs itself, since it may take several. Create and remove
// also update the vGPU list file, and reload reads it to build the vGPUs again.
constexpr const char *kSource = "../smi_vgpu";
constexpr const char *kInUse = "In use by another client";
constexpr const char *kRemoveFailed = "Failed to remove vgpu\n\n";
constexpr const char *kResetFailed = "Failed to reset vgpu\n\n";
constexpr const char *kInvalidInput = "Invalid input\n";
// Stands in for the video clock when that cannot be read or is 0, so the conversion to
// milliseconds never divides by zero.
constexpr unsigned int kDefaultClockKhz = 720000;
constexpr unsigned long long kMinType = 1, kMaxType = 4;
constexpr unsigned long long kMinInterval = 5, kMaxInterval = 31;
constexpr size_t kUuidSize = 96;

// The text of a required value; a value that looks like an option is no usable value.
const char *valueOrQuit(const SmiOptionParser *parser, VgpuOption option)
{
    const char *value = nullptr;
    if (!smiOptionGetString(parser, option, &value))
        quit(2, "%s", kInvalidInput);
    return value;
}

// The selected board whose PCI domain and bus are the first two hex numbers of text.
qzmlDevice_t ownerOf(const VgpuDevices &devices, const char *text)
{
    // Only domain and bus are compared, so the id of a vGPU leads to the board on the same bus,
    // whatever follows in the text. A board whose PCI data cannot be read is passed over. The
    // handle returned belongs to the devices list.
    unsigned int domain = 0, bus = 0;
    if (qz::parseDomainBus(text, &domain, &bus) != qz::BusIdRead::Parsed)
        return nullptr;
    for (unsigned int i = 0; i < devices.count; ++i) {
        qzmlPciInfo_t pci{};
        if (qzmlDeviceGetPciInfo(devices.handles[i], &pci) == QZML_SUCCESS && pci.domain == domain && pci.bus == bus)
            return devices.handles[i];
    }
    return nullptr;
}

bool startsWithNoCase(const char *text, const char *prefix)
{
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// Filled in two steps: findVgpu sets owner, id and pciId, and readUuid then uses id to set uuid.
// Use the contents only after both succeeded, because a failed search can leave the owner and the
// last PCI id it looked at behind.
struct FoundVgpu {
    qzmlDevice_t owner = nullptr;
    qzmlVgpuInstance_t id = 0;
    char pciId[64] = "";
    char uuid[kUuidSize] = "";
};

// The first vGPU of the owner whose PCI id begins with busId; 0 or a status, its messages printed.
qzmlReturn_t findVgpu(const VgpuDevices &devices, const char *busId, const char *operation, int line, FoundVgpu *found)
{
    found->owner = ownerOf(devices, busId);
    if (!found->owner)
        return QZML_ERROR_NOT_FOUND;
    // The first call passes no buffer and only asks for the number. Insufficient size is the
    // expected answer when there are vGPUs, with count saying how many; plain success with a count
    // of 0 means the board has none.
    unsigned int count = 0;
    qzmlReturn_t rc = qzmlDeviceGetActiveVgpus(found->owner, &count, nullptr);
    if (rc == QZML_SUCCESS)
        return count == 0 ? QZML_ERROR_NOT_FOUND : QZML_ERROR_NOT_SUPPORTED;
    if (rc != QZML_ERROR_INSUFFICIENT_SIZE)
        return rc;
    auto ids = allocArray<qzmlVgpuInstance_t>(count);
    if (!ids) {
        printVgpuErrorRow(QZML_ERROR_UNKNOWN);
        return QZML_ERROR_INSUFFICIENT_SIZE;
    }
    if ((rc = qzmlDeviceGetActiveVgpus(found->owner, &count, ids.get())) != QZML_SUCCESS) {
        writeLog("%s\n", statusCellText(rc));
        return rc;
    }
    // The second call may have changed count, and the loop uses that newer value. A vGPU whose PCI
    // id cannot be read is skipped. The comparison is by prefix, so a short busId can fit several
    // vGPUs and the first in the library's order wins.
    for (unsigned int i = 0; i < count; ++i) {
        if (qzmlVgpuInstanceGetPciId(ids[i], found->pciId) != QZML_SUCCESS || !startsWithNoCase(found->pciId, busId))
            continue;
        found->id = ids[i];
        QZML_LOG_AT(QZML_LVL_DEBUG, kSource, operation, line, "find vgpu with busId: %s\n", busId);
        return QZML_SUCCESS;
    }
    writeLog("Error: vGPU not find with busId: %s\n", busId);
    return QZML_ERROR_NOT_SUPPORTED;
}

bool inUse(qzmlVgpuInstance_t id)
{
    int used = 0;
    return qzmlVgpuInstanceGetInUse(id, &used) == QZML_SUCCESS && used != 0;
}

// The UUID into found->uuid; prints the failure.
qzmlReturn_t readUuid(FoundVgpu *found)
{
    const qzmlReturn_t rc = qzmlVgpuInstanceGetVgpuUUID(found->id, found->uuid, sizeof found->uuid);
    if (rc != QZML_SUCCESS)
        writeLog("%s\n", codeText(rc));
    return rc;
}

// The board's bus id, or the status text when it cannot be read.
const char *busIdText(qzmlDevice_t device, qzmlPciInfo_t *pci)
{
    // On success the result points into *pci, so the caller must keep that structure alive for as
    // long as it uses the text.
    const qzmlReturn_t rc = qzmlDeviceGetPciInfo(device, pci);
    return rc == QZML_SUCCESS ? pci->busId : statusCellText(rc);
}

void printModeLine(qzmlDevice_t device, int mode)
{
    qzmlPciInfo_t pci{};
    writeLog("%s %d %s\n", busIdText(device, &pci), mode, schedulerModeName(mode));
}

void printIntervalLine(qzmlDevice_t device, int value)
{
    qzmlPciInfo_t pci{};
    const char *busId = busIdText(device, &pci);
    unsigned int clock = 0;
    if (deviceGetClockInfo(device, QZML_CLOCK_VIDEO, &clock) != QZML_SUCCESS || clock == 0)
        clock = kDefaultClockKhz;
    writeLog("%s %d [%lldms]\n", busId, value, schedulerIntervalToMs(clock, value));
}

// The scheduler mode and interval: set on every selected board when a value is given, else shown.
struct SchedulerSetting {
    VgpuOption option;
    // A format with one %s, which is why it is handed to quit as the format and not as an
    // argument.
    const char *failure; // with "set" or "get"
    unsigned long long min, max;
    qzmlReturn_t (*set)(qzmlDevice_t, int);
    qzmlReturn_t (*get)(qzmlDevice_t, int *);
    void (*print)(qzmlDevice_t, int);
};

// The last enumerator is only an end mark, hence the upper limit one below it. The lambdas convert
// between int and the library's mode type so that both settings fit the same function pointers.
constexpr SchedulerSetting kSchedulerMode = {
    .option = kOptScheduleMode,
    .failure = "Failed to %s schedule mode\n\n",
    .min = QZML_GPU_SCHED_FIX,
    .max = QZML_GPU_SCHED_MAX - 1,
    .set = [](qzmlDevice_t d, int v) { return qzmlDeviceSetSchedulerMode(d, (qzmlGpuSchedulerMode_t)v); },
    .get =
        [](qzmlDevice_t d, int *v) {
            qzmlGpuSchedulerMode_t mode = 0;
            const qzmlReturn_t rc = qzmlDeviceGetSchedulerMode(d, &mode);
            *v = (int)mode;
            return rc;
        },
    .print = printModeLine,
};

// These library functions already have the int signatures of the table, so they need no wrapper.
constexpr SchedulerSetting kSchedulerInterval = {
    .option = kOptScheduleInterval,
    .failure = "Failed to %s schedule interval\n\n",
    .min = kMinInterval,
    .max = kMaxInterval,
    .set = qzmlDeviceSetSchedulerInterval,
    .get = qzmlDeviceGetSchedulerInterval,
    .print = printIntervalLine,
};

[[noreturn]] void runSchedulerSetting(const SchedulerSetting &setting, const SmiOptionParser *parser,
                                      const VgpuDevices &devices)
{
    unsigned long long value = 0;
    // Whether a value was given decides between setting and showing for the whole run.
    const bool given = smiOptionGetUll(parser, setting.option, &value) != 0;
    // Checked before it is narrowed, so no larger number wraps into the range; nothing changes.
    if (given && (value < setting.min || value > setting.max))
        quit(QZML_ERROR_INVALID_ARGUMENT, setting.failure, "set");
    // When setting, shown already holds the new value and is printed as passed, not read back;
    // when showing, get overwrites it. The first board that fails ends the program, and boards
    // handled before it keep their new value.
    for (unsigned int i = 0; i < devices.count; ++i) {
        int shown = (int)value;
        const qzmlReturn_t rc =
            given ? setting.set(devices.handles[i], shown) : setting.get(devices.handles[i], &shown);
        if (rc != QZML_SUCCESS)
            quit((int)rc, setting.failure, given ? "set" : "get");
        setting.print(devices.handles[i], shown);
    }
    quit(0, nullptr);
}

// Removes the matching vGPUs of one board; the list-file line of each removed one goes with it.
struct RemoveTally {
    bool handled = false; // a vGPU got as far as the in-use test
    // The latest failure becomes the exit status, even when other vGPUs were removed after it.
    qzmlReturn_t lastFailure = QZML_SUCCESS;
};

void removeFromBoard(qzmlDevice_t board, const char *busId, bool wholeBoard, bool skipEmpty, RemoveTally *tally)
{
    // With skipEmpty, used for "all", a board without vGPUs is passed over quietly so the next one
    // gets its turn. Without it, the plain success reported for an empty board falls into the test
    // below and ends as not found.
    unsigned int count = 0;
    qzmlReturn_t rc = qzmlDeviceGetActiveVgpus(board, &count, nullptr);
    if (skipEmpty && rc == QZML_SUCCESS && count == 0)
        return;
    if (rc != QZML_ERROR_INSUFFICIENT_SIZE)
        quit(QZML_ERROR_NOT_FOUND, "%s", kRemoveFailed);
    auto ids = allocArray<qzmlVgpuInstance_t>(count);
    if (!ids) {
        printVgpuErrorRow(QZML_ERROR_UNKNOWN);
        quit(QZML_ERROR_NOT_FOUND, "%s", kRemoveFailed);
    }
    if ((rc = qzmlDeviceGetActiveVgpus(board, &count, ids.get())) != QZML_SUCCESS) {
        writeLog("%s\n", codeText(rc));
        quit(QZML_ERROR_NOT_FOUND, "%s", kRemoveFailed);
    }
    // The count can drop to 0 between the two calls, when the last vGPU disappears in the
    // meantime.
    if (count == 0 && !skipEmpty)
        quit(QZML_ERROR_NOT_FOUND, "%s", kRemoveFailed);
    for (unsigned int i = 0; i < count; ++i) {
        FoundVgpu v;
        v.owner = board;
        v.id = ids[i];
        // When the whole board is to be cleared, an unreadable id is a vGPU left behind and counts
        // as a failure. When one vGPU is wanted, it cannot be told whether this was the one, so
        // the search goes on.
        if ((rc = qzmlVgpuInstanceGetPciId(v.id, v.pciId)) != QZML_SUCCESS) {
            if (wholeBoard)
                tally->lastFailure = rc;
            continue;
        }
        if (!wholeBoard && !startsWithNoCase(v.pciId, busId))
            continue;
        // Set before the in-use test, so a vGPU that is found but busy is reported as in use and
        // not as missing.
        tally->handled = true;
        if (inUse(v.id)) {
            writeLog("WARN: vgpu %s %s\n", v.pciId, kInUse);
            tally->lastFailure = QZML_ERROR_IN_USE;
            continue;
        }
        if ((rc = readUuid(&v)) != QZML_SUCCESS)
            quit((int)rc, "%s", kRemoveFailed);
        rc = qzmlDeviceRemoveVgpu(board, v.uuid);
        if (rc == QZML_SUCCESS) {
            writeLog("vGPU %s removed\n", v.uuid);
            // Only a vGPU that is really gone loses its line.
            if (const qzmlReturn_t listed = deleteVgpuListLine(v.uuid, v.pciId); listed != QZML_SUCCESS)
                writeLog("WARN: Fail to delete vgpu config. (%s)\n", statusCellText(listed));
        } else {
            writeLog("%s\n", codeText(rc));
            tally->lastFailure = rc;
        }
        // A request for one vGPU ends with the first removal attempt, whichever way it went;
        // clearing a board carries on and leaves the verdict to the tally.
        if (!wholeBoard) {
            if (rc == QZML_SUCCESS)
                quit(0, nullptr);
            quit((int)rc, "%s", kRemoveFailed);
        }
    }
}

// Applies the scheduler settings of the settings file to every selected board.
void reapplyScheduler(const VgpuDevices &devices, const char *operation)
{
    const qzmlReturn_t rc = readConfigFile();
    if (rc != QZML_SUCCESS) {
        QZML_LOG_AT(QZML_LVL_ERROR, kSource, operation, 1885, "Fail to read config file: %s\n", codeText(rc));
        return;
    }
    // Both values are read before any board is touched, so a file that lacks one of them changes
    // nothing. The reload of the vGPUs goes on in either case.
    int mode = 0, interval = 0;
    if (const qzmlReturn_t got = configGetScheduler(&mode); got != QZML_SUCCESS) {
        writeLog("Fail to get vgpu scheduler. %s\n", codeText(got));
        return;
    }
    if (const qzmlReturn_t got = configGetSchedInterval(&interval); got != QZML_SUCCESS) {
        writeLog("Fail to get vgpu scheduler interval. %s\n", codeText(got));
        return;
    }
    for (unsigned int i = 0; i < devices.count; ++i) {
        qzmlDeviceSetSchedulerMode(devices.handles[i], (qzmlGpuSchedulerMode_t)mode);
        qzmlDeviceSetSchedulerInterval(devices.handles[i], interval);
    }
}

// Re-creates the vGPUs of the list file on the selected boards; every line stays in the file.
// 0, or the status of the list file or of the last line that failed.
qzmlReturn_t qzsmiVgpuReconfig(const VgpuDevices &devices, bool narrowed)
{
    reapplyScheduler(devices, __func__);
    const VgpuListLock lock; // the file is saved back as it was read
    vgpuConfigNode_t *list = nullptr;
    // Starts as a failure so that not getting the lock takes the same way out as an unreadable
    // list. The lock is held until the function returns, which covers the save as well as the
    // read.
    qzmlReturn_t rc = QZML_ERROR_NOT_FOUND;
    if (lock.held())
        rc = configReadVgpuFile(&list);
    if (rc != QZML_SUCCESS) {
        writeLog("Fail to load vgpu config. %s\n", codeText(rc));
        return rc;
    }
    // A line of a host board that -i left out is no failure.
    VgpuDevices everyHost;
    // The full set of host boards is needed only when -i narrowed the selection. It separates a
    // line for a board the user left out, which is skipped, from a line whose board is not there
    // at all, which is reported.
    if (narrowed)
        selectVgpuDevices(nullptr, &everyHost);
    qzmlReturn_t failed = QZML_SUCCESS;
    for (vgpuConfigNode_t *entry = list; entry; entry = entry->next) {
        const qzmlDevice_t board = ownerOf(devices, entry->busId);
        if (!board) {
            if (narrowed && ownerOf(everyHost, entry->busId))
                continue;
            writeLog("Fail to create vgpu %s. %s\n", displayText(entry->busId).c_str(),
                     codeText(QZML_ERROR_INVALID_ARGUMENT));
            failed = QZML_ERROR_INVALID_ARGUMENT;
            continue;
        }
        // Base 0 accepts decimal as well as 0x notation; text without a number gives 0.
        const auto type = (qzmlVgpuTypeId_t)strtoul(entry->type, nullptr, 0);
        rc = qzmlDeviceCreateVgpu(board, type, entry->busId, entry->uuid);
        if (rc != QZML_SUCCESS) {
            writeLog("Fail to create vgpu %s. %s\n", displayText(entry->busId).c_str(), codeText(rc));
            // A vGPU that already exists is mentioned but does not spoil the result, so a reload
            // can be repeated while some of the vGPUs are still in place.
            if (rc != QZML_ERROR_ALREADY_INITIALIZED)
                failed = rc;
        }
    }
    freeVgpuDevices(&everyHost);
    rc = configSaveVgpuList(list);
    if (rc != QZML_SUCCESS)
        writeLog("Fail to save vgpu config. %s\n", codeText(rc));
    configFreeVgpuList(list);
    // A failed save outranks a failed line; without either, the result is success.
    return rc != QZML_SUCCESS ? rc : failed;
}

// The heads value of "busId=value": digits only, read whole, 32 bits.
bool parseHeads(const char *text, unsigned int *heads)
{
    // strtoull would accept leading blanks and a sign, and would turn a negative number into a
    // large unsigned one, so the first character must be a digit. This also rejects the empty text
    // left by "busId=".
    if (*text < '0' || *text > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    // Base 0 reads "0x10" as 16 and "010" as 8. The checks that follow reject a number too large
    // for 64 bits, trailing text as in "2x", and anything above 32 bits such as 4294967296, so the
    // narrowing below loses nothing.
    const unsigned long long value = strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0' || value > UINT_MAX)
        return false;
    *heads = (unsigned int)value;
    return true;
}

[[noreturn]] void qzsmiVgpuGetHeads(const VgpuDevices &devices, const char *busId)
{
    FoundVgpu v;
    unsigned int heads = 0;
    // Each step runs only if the one before succeeded, and rc keeps the first failure, which
    // becomes the exit status.
    qzmlReturn_t rc = findVgpu(devices, busId, __func__, 1715, &v);
    if (rc == QZML_SUCCESS)
        rc = readUuid(&v);
    if (rc == QZML_SUCCESS && (rc = qzmlDeviceGetVgpuHeads(v.owner, v.pciId, v.uuid, &heads)) != QZML_SUCCESS)
        writeLog("%s\n", codeText(rc));
    if (rc != QZML_SUCCESS)
        quit((int)rc, "Failed to %s vgpu heads\n\n", "get");
    writeLog("%u\n", heads);
    quit(0, nullptr);
}

[[noreturn]] void qzsmiVgpuSetHeads(const VgpuDevices &devices, const char *busId, unsigned int heads)
{
    FoundVgpu v;
    qzmlReturn_t rc = findVgpu(devices, busId, __func__, 1632, &v);
    // Unlike reset and remove, a busy vGPU only draws a warning here, because the new value is
    // still stored and takes effect when the VM restarts.
    if (rc == QZML_SUCCESS && inUse(v.id))
        writeLog("WARN: vgpu %u %s, the modification works after vm restart\n", v.id, kInUse);
    if (rc == QZML_SUCCESS)
        rc = readUuid(&v);
    if (rc == QZML_SUCCESS && (rc = qzmlDeviceSetVgpuHeads(v.owner, v.pciId, v.uuid, heads)) != QZML_SUCCESS)
        writeLog("%s\n", codeText(rc));
    if (rc != QZML_SUCCESS)
        quit((int)rc, "Failed to %s vgpu heads\n\n", "set");
    writeLog("%u\n", heads);
    quit(0, nullptr);
}

} // namespace

long long schedulerIntervalToMs(unsigned int clockKhz, int value)
{
    // The interval is an exponent: 2^value clock cycles divided by the clock in kHz gives
    // milliseconds. At 720000 kHz, 20 gives 1048576 / 720000 = 1.46, shown as 1, and 31 gives
    // 2982.6, shown as 2983. The added 0.5 makes the final cast round to nearest. The mask keeps
    // the shift below 64, where it is defined, and the last line caps results that a long long
    // cannot hold.
    const double power = (double)(1ULL << ((unsigned int)value & 63U));
    const double ms = power / (double)(clockKhz ? clockKhz : kDefaultClockKhz) + 0.5;
    return ms >= (double)LLONG_MAX ? LLONG_MAX : (long long)ms;
}

const char *schedulerModeName(int mode)
{
    switch (mode) {
    case QZML_GPU_SCHED_FIX:
        return "QZML_GPU_SCHED_FIX";
    case QZML_GPU_SCHED_PREEMPT:
        return "QZML_GPU_SCHED_PREEMPT";
    case QZML_GPU_SCHED_MAX:
        return "QZML_GPU_SCHED_MAX";
    default:
        return "UNKNOWN";
    }
}

void qzsmiVgpuCreate(const SmiOptionParser *parser, const VgpuDevices &devices)
{
    unsigned long long type = 0;
    if (!smiOptionGetUll(parser, kOptCreate, &type))
        quit(2, "Should specify the vgpu type:1/2/4/8 \n\n");
    if (type < kMinType || type > kMaxType)
        quit(2, "Unknown vgpu type: %llu \n\n", type);
    char busId[64] = "", uuid[64] = "";
    // The boards are tried in order and the first that accepts the type gets the vGPU. If all
    // refuse, the status of the last one is reported; with no board at all, the initial not found
    // remains. Both strings are emptied before each try so that nothing from a refused one is left
    // in them.
    qzmlReturn_t rc = QZML_ERROR_NOT_FOUND;
    for (unsigned int i = 0; i < devices.count; ++i) {
        busId[0] = uuid[0] = '\0';
        if ((rc = qzmlDeviceCreateVgpu(devices.handles[i], (qzmlVgpuTypeId_t)type, busId, uuid)) == QZML_SUCCESS)
            break;
    }
    if (rc != QZML_SUCCESS) {
        writeLog("Fail to create vgpu %s\n", statusCellText(rc));
        quit((int)rc, nullptr);
    }
    writeLog("%s %s\n", busId, uuid);
    // The vGPU exists by now and stays even if it cannot be recorded; the exit status then tells
    // that a later reload will not know about it.
    if ((rc = configAppendVgpu(uuid, busId, (int)type)) != QZML_SUCCESS) {
        writeLog("WARN: Fail to write vgpu config. (%s)\n", statusCellText(rc));
        quit((int)rc, nullptr);
    }
    quit(0, nullptr);
}

void qzsmiVgpuScheduleMode(const SmiOptionParser *parser, const VgpuDevices &devices)
{
    runSchedulerSetting(kSchedulerMode, parser, devices);
}

void qzsmiVgpuScheduleInterval(const SmiOptionParser *parser, const VgpuDevices &devices)
{
    runSchedulerSetting(kSchedulerInterval, parser, devices);
}

void qzsmiVgpuRemove(const SmiOptionParser *parser, const VgpuDevices &devices)
{
    const char *busId = valueOrQuit(parser, kOptRemove);
    const bool all = strcasecmp(busId, "all") == 0;
    RemoveTally tally;
    if (all) {
        // Boards are cleared one after another into the same tally, so a busy vGPU on one does not
        // keep the others from being cleared.
        for (unsigned int i = 0; i < devices.count; ++i)
            removeFromBoard(devices.handles[i], busId, true, true, &tally);
    } else {
        const qzmlDevice_t owner = ownerOf(devices, busId);
        if (!owner) {
            writeLog("Pf device not found(%s)\n", busId);
            quit(2, "%s", kRemoveFailed);
        }
        // The whole board only for its full bus id; a shorter text names one vGPU.
        qzmlPciInfo_t pci{};
        const bool wholeBoard = qzmlDeviceGetPciInfo(owner, &pci) == QZML_SUCCESS && strcasecmp(pci.busId, busId) == 0;
        removeFromBoard(owner, busId, wholeBoard, false, &tally);
    }
    // Nothing handled means that no vGPU matched, or for "all" that every board was empty, and
    // both end as not found. This test comes first, so an unreadable PCI id alone also ends that
    // way.
    if (!tally.handled)
        quit(QZML_ERROR_NOT_FOUND, "%s", kRemoveFailed);
    if (tally.lastFailure != QZML_SUCCESS)
        quit((int)tally.lastFailure, "%s", kRemoveFailed);
    quit(0, nullptr);
}

void qzsmiVgpuReload(const SmiOptionParser *parser, const VgpuDevices &devices)
{
    const qzmlReturn_t rc = qzsmiVgpuReconfig(devices, smiOptionIsPresent(parser, kOptId) != 0);
    quit((int)rc, nullptr);
}

void qzsmiVgpuReset(const SmiOptionParser *parser, const VgpuDevices &devices)
{
    const char *busId = valueOrQuit(parser, kOptReset);
    FoundVgpu v;
    qzmlReturn_t rc = findVgpu(devices, busId, __func__, 1548, &v);
    if (rc != QZML_SUCCESS)
        quit((int)rc, "%s", kResetFailed);
    // Checked before the UUID is read, so a busy vGPU is refused without a reset being tried.
    if (inUse(v.id)) {
        writeLog("WARN: vgpu %u %s\n", v.id, kInUse);
        quit(QZML_ERROR_IN_USE, "%s", kResetFailed);
    }
    if ((rc = readUuid(&v)) != QZML_SUCCESS)
        quit((int)rc, "%s", kResetFailed);
    // The matched vGPU's own id, not the user's spelling of it.
    if ((rc = qzmlDeviceResetVgpu(v.owner, v.pciId, v.uuid)) != QZML_SUCCESS) {
        writeLog("%s\n", codeText(rc));
        quit((int)rc, "%s", kResetFailed);
    }
    writeLog("vgpu %s reset success\n", busId);
    quit(0, nullptr);
}

void qzsmiVgpuHeads(const SmiOptionParser *parser, const VgpuDevices &devices)
{
    const char *value = nullptr;
    if (!smiOptionGetString(parser, kOptHeads, &value))
        quit(2, "%s", kInvalidInput);
    // One option serves both directions: "0000:3b:00.4" shows the heads and "0000:3b:00.4=2" sets
    // them to 2. The call that shows them does not return, so equals is not null below.
    const char *equals = strchr(value, '=');
    if (!equals)
        qzsmiVgpuGetHeads(devices, value);
    unsigned int heads = 0;
    if (!parseHeads(equals + 1, &heads))
        quit(2, "%s", kInvalidInput);
    // Copies the part before the equals sign, because the functions below need a terminated string
    // and the option's text is constant.
    const std::string busId(value, equals);
    qzsmiVgpuSetHeads(devices, busId.c_str(), heads);
}
