// The vgpu sub-command: start checks, option table and help, dispatch, device selection and the
// two repeating loops.
#include "vgpu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "option_parser.h"
#include "output.h"
#include "query.h"
#include "quit.h"
#include "qzml_tool.h"
#include "report_writer.h"
#include "selection.h"
#include "vgpu_internal.h"
#include "zkos.h"

namespace {

// Turns the command line into one of three outcomes: a change action that ends the program, a
// repeating monitor, or a display that runs once or repeats. qzsmiVgpu makes its checks, parses
// the options, selects the host boards and then dispatches. Both loops share one VgpuDevices,
// which rebuild refreshes in place as boards come and go, and they stop through quitFlag, tested
// in pause and after each pass. Code that reports must run after createLog has succeeded.
constexpr const char *kSep = "\n\t";

// Row 8 has the empty text as its short form, row 10 the text "N/A".
constexpr CmdLineOption kVgpuOptions[kVgpuOptionCount] = {
    {kOptHelp, "-h", "--help", "Display help information", kSep, kOptionNoValue},
    {kOptId, "-i", "--id", "Specify the index, PCI bus ID, or UUID of one or more GPUs", kSep, kOptionRequiredValue},
    {kOptQuery, "-q", "--query", "Display information about currently running vGPUs", kSep, kOptionOptionalValue},
    {kOptUtilization, "-u", "--utilization", "Display GPU engine usage by currently active vGPUs", kSep,
     kOptionOptionalValue},
    {kOptPmon, "-p", "--pmon", "Display GPU engine usage by currently active process running in the vGPU VMs", kSep,
     kOptionOptionalValue},
    {kOptSupported, "-s", "--supported", "Display supported vGPU types", kSep, kOptionOptionalValue},
    {kOptCreatable, "-ca", "--creatable", "Display the vGPU types that can currently be created", kSep,
     kOptionOptionalValue},
    {kOptEncoderSessions, "-es", "--encodersessions",
     "Display the information about encoder sessions for currently running vGPUs", kSep, kOptionOptionalValue},
    {kOptVerbose, "", "--verbose",
     "Display detailed information about supported vGPU types or vGPU types that can be created", kSep, kOptionNoValue},
    {kOptLoop, "-l", "--loop",
     "Display information at the specified time interval in seconds until Ctrl-C is pressed [default=5 seconds]", kSep,
     kOptionOptionalValue},
    {kOptAccountedApps, "N/A", "--query-accounted-apps",
     "Display accounting stats for compute/graphics processes.\n\t\t\t\t    To find list of properties which can be "
     "queried, run - 'qz-smi --help-query-accounted-apps'",
     kSep, kOptionRequiredValue},
    {kOptFbcSessions, "-fs", "--fbcsessions", "Display the information about FBC sessions for currently running vGPUs",
     kSep, kOptionOptionalValue},
    {kOptCreate, "-c", "--create", "Create vGPU with type gived", kSep, kOptionRequiredValue},
    {kOptRemove, "-rm", "--remove", "Remove vGPU by VF bus_id", kSep, kOptionRequiredValue},
    {kOptReload, "-rl", "--reload", "Reload all created vGPUs from vgpu list file", kSep, kOptionOptionalValue},
    {kOptReset, "-r", "--reset", "Reset vGPU by VF bus_id", kSep, kOptionRequiredValue},
    {kOptHeads, "-hd", "--heads", "Write vGPU head by VF bus_id", kSep, kOptionOptionalValue},
    {kOptScheduleMode, "-sm", "--schedulemode",
     "Show vGPU schedule mode, sets GPU VCMD scheduler mode to 0/EQ, 1/BE.\n\t\t\t    Scheduler mode of a GPU can "
     "only be set when it is running on a hypervisor.",
     kSep, kOptionOptionalValue},
    {kOptScheduleInterval, "-si", "--scheduleinterval",
     "Show vGPU schedule interval, the required input value should be in the range of 5-31.\n\t\t\t\tScheduler mode "
     "of a GPU can only be set when it is running on a hypervisor.",
     kSep, kOptionOptionalValue},
};

constexpr const char *kBadIds = "Failed to parse device(s) specified at the command-line\n";
constexpr const char *kNoHostBoards = "Not supported devices in vGPU mode\n";
constexpr const char *kNoHandler = "Failed to install control handler\n\n";
// Exactly at the limit for a long interval and not above it, so a bare -l still reuses its
// selection between passes.
constexpr int kDefaultLoopMs = 5000;
constexpr unsigned long long kMaxLoopSec = 10;
// Above this, monitorLoop and displayLoop have rebuild select the boards afresh in each pass.
constexpr int kLongIntervalMs = 5000;

void printHelp(const SmiOptionParser *parser, const char *name)
{
    smiPrintf("\n");
    smiPrintf("    vgpu -- Display vGPU information.\n");
    smiPrintf("\n");
    smiPrintf("    Usage: qz-smi %s [options]\n", name);
    smiPrintf("\n");
    smiPrintf("    Options:\n");
    smiOptionPrintHelp(parser, 0);
    smiPrintf("\n\n");
}

bool present(const SmiOptionParser *parser, VgpuOption id)
{
    return smiOptionIsPresent(parser, id) != 0;
}

// The -i text, nullptr for every board; 2 when -i stands without a usable value.
int idList(const SmiOptionParser *parser, const char **ids)
{
    *ids = nullptr;
    // The -i option given without a usable value is an error and must not quietly widen the
    // command to every board.
    if (present(parser, kOptId) && !smiOptionGetString(parser, kOptId, ids))
        return 2;
    return 0;
}

// Returns 0 with at least one board in devices; after any other result devices is empty. The value
// 2 is the code for an unusable -i, which the callers turn into their own message.
int selectFromOptions(const SmiOptionParser *parser, VgpuDevices *devices)
{
    const char *ids = nullptr;
    if (idList(parser, &ids) != 0) {
        freeVgpuDevices(devices);
        return 2;
    }
    return selectVgpuDevices(ids, devices);
}

// The loop's interval in ms; the seconds are checked before they are multiplied.
int loopIntervalMs(const SmiOptionParser *parser)
{
    unsigned long long seconds = 0;
    // An -l for which the parser yields no number takes the default and skips the range check.
    if (!smiOptionGetUll(parser, kOptLoop, &seconds))
        return kDefaultLoopMs;
    // The limits keep the later cast and product small: 10 seconds becomes 10000 ms.
    if (seconds < 1 || seconds > kMaxLoopSec)
        quit(2, "Provided [-l(sec) | --loop(sec)=] value is incorrect. Loop frequency must be between 1 and 10.\n\n");
    return (int)seconds * 1000;
}

// Waits out the rest of the interval in slices of at most a second; a signal cuts it short.
void pause(int intervalMs)
{
    zkosTimer timer;
    // The timer starts here, after the pass has done its work, so the time between two passes is
    // the interval plus the time the output took.
    zkosResetTimer(&timer);
    for (;;) {
        // Measured anew for each slice, so oversleeping in one shortens the next. A wait of 2500
        // ms is slept as about 1000, 1000 and 500, and quitFlag is looked at between them, so a
        // stop request waits about a second at most.
        const long long remaining = intervalMs - (long long)zkosGetTimer(&timer);
        if (remaining <= 0 || quitFlag)
            return;
        zkosSleep((uint32_t)(remaining < 1000 ? remaining : 1000));
    }
}

// Rebuilds the selection in the passes that need it; false when this pass has no boards.
bool rebuild(const SmiOptionParser *parser, VgpuDevices *devices, unsigned pass, bool longInterval,
             const char *noBoards)
{
    // With a short interval the boards are selected in passes 0, 4, 8 and so on; at 2 seconds that
    // is about every 8 seconds. The passes between reuse the last selection, and if that was empty
    // they are skipped without repeating the message.
    if (pass % 4 != 0 && !longInterval)
        return devices->count > 0;
    const int rc = selectFromOptions(parser, devices);
    if (rc == 2)
        quit(2, "%s", kBadIds);
    // Having no host board is not fatal inside a loop: the message is printed, this pass is
    // skipped, and a later rebuild may find boards again. The first selection in qzsmiVgpu ends
    // the program in the same case.
    if (rc == 6) {
        writeLog("%s", noBoards);
        return false;
    }
    if (rc != 0)
        quit(rc, nullptr);
    return true;
}

void monitorLoop(const SmiOptionParser *parser, VgpuDevices *devices, int intervalMs)
{
    // The sampling window in seconds equals the interval, so the rows of one pass cover the time
    // since about the previous one.
    const uint32_t window = (uint32_t)(intervalMs / 1000);
    const bool longInterval = intervalMs > kLongIntervalMs;
    // If both options are present, utilization wins and the process rows are not printed.
    const bool utilization = present(parser, kOptUtilization), processes = present(parser, kOptPmon);
    for (unsigned pass = 0;; ++pass) {
        if (rebuild(parser, devices, pass, longInterval, "No supported devices in vGPU mode\n")) {
            // The column header returns every tenth pass. It depends on the pass number, so if a
            // tenth pass has no boards, the header waits for the next multiple of ten.
            if (pass % 10 == 0) {
                if (utilization)
                    printUtilizationHeader();
                else if (processes)
                    printProcessHeader();
            }
            for (unsigned i = 0; i < devices->count; ++i) {
                if (utilization)
                    printUtilizationRows(devices->handles[i], window);
                else if (processes)
                    printProcessRows(devices->handles[i], window);
            }
        }
        pause(intervalMs);
        if (quitFlag)
            return;
    }
}

void displayLoop(const SmiOptionParser *parser, VgpuDevices *devices, int intervalMs, uint32_t window)
{
    // The single-pass call hands in -1, which is never a long interval; pass 0 selects the boards
    // in any case.
    const bool longInterval = intervalMs > kLongIntervalMs;
    const bool query = present(parser, kOptQuery), supported = present(parser, kOptSupported),
               creatable = present(parser, kOptCreatable), verbose = present(parser, kOptVerbose);
    for (unsigned pass = 0;; ++pass) {
        if (rebuild(parser, devices, pass, longInterval, kNoHostBoards)) {
            for (unsigned i = 0; i < devices->count; ++i) {
                qzmlDevice_t device = devices->handles[i];
                // The report and the two type lists can be combined and are printed board by
                // board: first the report, then the supported types, then the creatable ones.
                if (query)
                    printVgpuReport(device, window);
                // Both list functions have the same signature, so one loop body serves -s and -ca,
                // with the flag deciding whether the list is printed.
                for (auto [asked, list] : {std::pair{supported, &qzmlDeviceGetSupportedVgpus},
                                           std::pair{creatable, &qzmlDeviceGetCreatableVgpus}}) {
                    if (!asked)
                        continue;
                    const qzmlReturn_t rc = printVgpuTypes(device, list, verbose);
                    // A board that does not support the list is passed over so that the others
                    // still get their turn. Any other failure ends the program with its status.
                    if (rc != QZML_SUCCESS && rc != QZML_ERROR_NOT_SUPPORTED)
                        quit((int)rc, nullptr);
                }
                // The summary is the default when no specific display was asked for. Its header is
                // printed once per pass, before the first board.
                if (!query && !supported && !creatable) {
                    if (i == 0)
                        printVgpuSummaryHeader();
                    printVgpuSummaryRows(device, window);
                }
            }
        }
        // An interval of zero or less means a single pass. Setting quitFlag sends that case
        // through the same exit as a stopped loop.
        if (intervalMs > 0)
            pause(intervalMs);
        else
            quitFlag = 1;
        if (quitFlag)
            return;
    }
}

void installHandlerOrQuit()
{
    if (installControlHandler() != 0)
        quit(QZML_ERROR_UNKNOWN, "%s", kNoHandler);
}

} // namespace

void freeVgpuDevices(VgpuDevices *devices)
{
    *devices = VgpuDevices{};
}

int selectVgpuDevices(const char *ids, VgpuDevices *devices)
{
    freeVgpuDevices(devices);
    unsigned int count = 0;
    qzmlDevice_t *listed = nullptr;
    getDeviceList(ids, &count, &listed);
    const qz::Malloced<qzmlDevice_t[]> all(listed);
    if (count == 0)
        return QZML_ERROR_NOT_FOUND;
    // null-terminated
    qz::Malloced<qzmlDevice_t[]> hosts = allocArray<qzmlDevice_t>(count + 1);
    if (!hosts)
        return QZML_ERROR_NOT_FOUND;
    unsigned int kept = 0;
    for (unsigned int i = 0; i < count; ++i) {
        qzmlGpuVirtualizationMode_t mode = 0;
        if (qzmlDeviceGetVirtualizationMode(all[i], &mode) != QZML_SUCCESS)
            return QZML_ERROR_NOT_FOUND;
        if (mode == QZML_GPU_VIRTUALIZATION_MODE_HOST_VGPU)
            hosts[kept++] = all[i];
    }
    if (kept == 0)
        return QZML_ERROR_NOT_FOUND;
    *devices = VgpuDevices{kept, std::move(hosts)};
    return 0;
}

// Folds a status into a short text for a table cell: unsupported and not found both read "N/A",
// and any status without its own text, success included, reads "ERR!". The result is a constant
// string that needs no release.
const char *statusCellText(qzmlReturn_t status)
{
    if (status == QZML_ERROR_NOT_SUPPORTED || status == QZML_ERROR_NOT_FOUND)
        return "N/A";
    return status == QZML_ERROR_UNKNOWN ? "Unknown" : "ERR!";
}

void qzsmiVgpu(int argc, char **argv)
{
    if (!isRootUser())
        quit(4, "Only root user can use vgpu subcommand!\n");
    if (checkVirtKernelMod() != 0)
        quit(3, "Please load gpu virtualization driver first!\n");
    if (argc > 1 && strstr(argv[1], "--query-accounted-apps=")) {
        runQuerySwitch(argc, argv, true);
        return;
    }
    SmiOptionParser *parser = nullptr;
    if (smiOptionParserCreate(argc, argv, kVgpuOptions, kVgpuOptionCount, &parser) != 0)
        quit(QZML_ERROR_UNKNOWN, "Memory allocation failure in cmdline_init.\n");
    if (present(parser, kOptHelp)) {
        printHelp(parser, argv[0]);
        smiOptionParserDestroy(parser);
        return;
    }
    const char *unknown = nullptr, *missing = nullptr;
    const int order = smiOptionCheckOrder(parser, &unknown, &missing);
    if (order == 1)
        quit(2, "Option \"%s\" is not recognized.\n", unknown);
    if (order == 2)
        quit(2, "Option \"%s\" is missing its value.\n", missing);
    if (!createLog(nullptr))
        quit(QZML_ERROR_UNKNOWN, "Failed to redirect to stdout\n\n");

    VgpuDevices devices;
    const int selected = selectFromOptions(parser, &devices);
    if (selected == 2)
        quit(2, "%s", kBadIds);
    if (selected == 6)
        quit(6, "%s", kNoHostBoards);
    if (selected != 0)
        quit(selected, nullptr);

    // The first change option present wins; each ends the program.
    constexpr struct {
        VgpuOption option;
        void (*run)(const SmiOptionParser *, const VgpuDevices &);
    } kChanges[] = {
        {kOptCreate, qzsmiVgpuCreate}, {kOptScheduleMode, qzsmiVgpuScheduleMode},
        {kOptRemove, qzsmiVgpuRemove}, {kOptScheduleInterval, qzsmiVgpuScheduleInterval},
        {kOptReload, qzsmiVgpuReload}, {kOptReset, qzsmiVgpuReset},
        {kOptHeads, qzsmiVgpuHeads},
    };
    for (const auto &change : kChanges)
        if (present(parser, change.option))
            change.run(parser, devices);

    const bool monitor = present(parser, kOptUtilization) || present(parser, kOptPmon) ||
                         present(parser, kOptEncoderSessions) || present(parser, kOptFbcSessions);
    if (present(parser, kOptLoop)) {
        installHandlerOrQuit();
        const int intervalMs = loopIntervalMs(parser);
        if (monitor)
            monitorLoop(parser, &devices, intervalMs);
        else
            displayLoop(parser, &devices, intervalMs, (uint32_t)(intervalMs / 1000));
    } else if (monitor) {
        installHandlerOrQuit();
        monitorLoop(parser, &devices, 1000);
    } else {
        displayLoop(parser, &devices, -1, 1);
    }
    freeVgpuDevices(&devices);
    smiOptionParserDestroy(parser);
}
