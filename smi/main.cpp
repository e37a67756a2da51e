// qz-smi: command line, sub-command dispatch and the report loop.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "changes.h"
#include "firmware.h"
#include "gpu_list.h"
#include "options.h"
#include "output.h"
#include "query.h"
#include "quit.h"
#include "qzml.h"
#include "report.h"
#include "report_writer.h"
#include "selection.h"
#include "smi_options.h"
#include "summary.h"
#include "util.h"
#include "vgpu.h"
#include "zkos.h"

namespace {

// In lower case, because parseGeneral lower-cases the option's text before checkGeneral gives both
// to parseDisplayFlags.
constexpr const char *kDisplayNames =
    "memory,utilization,ecc,temperature,power,clock,compute,pids,performance,supported_clocks,page_retirement,"
    "accounting,encoder_stats,fbc_stats";

// Takes the first --debug= argument out of argv and turns it into the log variables.
void takeDebugArgument(int *argc, char **argv)
{
    for (int i = 1; i < *argc; ++i) {
        const char *file = getArgValue(*argc, argv, &i, nullptr, "--debug=", nullptr);
        if (!file)
            continue;
        zkosSetEnv("__QZML_DBG_LVL", "DEBUG");
        zkosSetEnv("__QZML_DBG_FILE", file);
        char *moved = argv[i];
        // Closes the gap and parks the argument behind the shortened list: qz-smi --debug=f -q -x
        // becomes qz-smi -q -x with argc 3, while argv[3] holds --debug=f. Later parsers stop at
        // argc and do not meet it.
        memmove(&argv[i], &argv[i + 1], (size_t)(*argc - i - 1) * sizeof(char *));
        argv[*argc - 1] = moved;
        --*argc;
        return;
    }
}

// Help is accepted as the sole argument; beside others it is a usage error with status 2. main
// calls this before initLibrary, so help does not depend on the library.
void scanHelp(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (!isFlag(argc, argv, &i, "-h", "--help"))
            continue;
        if (argc == 2) {
            printUsage();
            quit(0, nullptr);
        }
        quit(2, "%s", kInvalidCombination);
    }
}

// Accepts its flag as the sole argument, like scanHelp, but runs after initLibrary; the result of
// listGpus becomes the exit status.
void scanList(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (!isFlag(argc, argv, &i, "-L", "--list-gpus"))
            continue;
        if (argc == 2)
            quit(listGpus(), nullptr);
        quit(2, "%s", kInvalidCombination);
    }
}

// Whether createLog could open path, found without creating or truncating anything.
bool outputCanBeOpened(const char *path)
{
    if (!path || strcmp(path, "-") == 0)
        return true;
    // Without O_CREAT and O_TRUNC an existing file keeps its content. O_NONBLOCK makes a FIFO
    // without a reader fail at once instead of hanging, and O_NOCTTY keeps a terminal from
    // becoming the controlling one.
    int fd = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    // A missing file is created as a test and removed again. O_EXCL makes the open fail if the
    // name has appeared meanwhile, so unlink is not reached for a file someone else created.
    if (fd < 0 && errno == ENOENT && (fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) >= 0)
        unlink(path);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// --pci-info goes only with -f; it tests the output and is refused by the later parse.
void scanPciInfo(int argc, char **argv)
{
    const char *file = nullptr;
    bool pciInfo = false, other = false;
    for (int i = 1; i < argc; ++i) {
        if (const char *v = getArgValue(argc, argv, &i, "-f", "--filename=", nullptr))
            file = v;
        else if (isFlag(argc, argv, &i, "", "--pci-info"))
            pciInfo = true;
        else
            other = true;
    }
    if (!pciInfo)
        return;
    if (other)
        quit(QZML_ERROR_UNKNOWN, "%s", kInvalidCombination);
    // The command is refused below in any case: test the output, but leave the file as it is.
    if (!outputCanBeOpened(file))
        quit(QZML_ERROR_UNKNOWN, "Failed to create log file %s\n\n", file);
}

// Filled by parseGeneral, then read by checkGeneral and runReports. The texts are borrowed, so
// nothing here is freed. An intervalMs of -1 means that no loop option was given.
struct ReportOptions {
    bool query = false, xml = false, dtd = false, unit = false, unknown = false;
    const char *ids = nullptr;
    const char *file = nullptr;
    char *display = nullptr;
    int intervalMs = -1;
};

// An unknown argument is noted here and refused later by checkGeneral. A repeated option
// overwrites its earlier value; -i shares ids with -g, and -l shares intervalMs with -lms, so the
// later of the two wins.
ReportOptions parseGeneral(int argc, char **argv)
{
    ReportOptions o;
    for (int i = 1; i < argc; ++i) {
        const char *v;
        if ((v = getArgValue(argc, argv, &i, "-i", "--id=", nullptr)))
            o.ids = v;
        else if ((v = getArgValue(argc, argv, &i, "-g", "--gpu=", nullptr)))
            o.ids = v;
        else if (isFlag(argc, argv, &i, "-u", "--unit"))
            o.unit = true;
        else if ((v = getArgValue(argc, argv, &i, "-l", "--loop=", "5")))
            o.intervalMs = loopSecondsToMs(v, "-l", "--loop=");
        else if ((v = getArgValue(argc, argv, &i, "-lms", "--loop-ms=", "100")))
            o.intervalMs = parseArgValue(v, "-lms", "--loop-ms=");
        else if (isFlag(argc, argv, &i, "-q", "--query") || isFlag(argc, argv, &i, "-a", "--all-gpus"))
            o.query = true;
        else if (isFlag(argc, argv, &i, "-x", "--xml-format"))
            o.xml = true;
        else if (isFlag(argc, argv, &i, nullptr, "--dtd"))
            o.dtd = true;
        else if ((v = getArgValue(argc, argv, &i, "-f", "--filename=", nullptr)))
            o.file = v;
        else if ((v = getArgValue(argc, argv, &i, "-d", "--display=", nullptr))) {
            o.display = const_cast<char *>(v); // points into argv, lower-cased in place
            // tolower needs the value of an unsigned char; a negative char would be undefined
            // behaviour.
            for (char *p = o.display; *p; ++p)
                *p = (char)tolower((unsigned char)*p);
        } else
            o.unknown = true;
    }
    return o;
}

// The order of the tests decides which message appears: -x -d memory without -q gets the XML text,
// because xml is tested before display. Once the first four tests have passed, xml, display and
// unit each imply query.
void checkGeneral(const ReportOptions &o)
{
    if (o.unknown)
        quit(2, "%s", kInvalidCombination);
    if (o.unit && !o.query)
        quit(2, "Invalid combination of input arguments. Specify -q/--query and -u/--unit to run a unit query.  "
                "Please run 'qz-smi -h' for help.\n\n");
    if (o.xml && !o.query)
        quit(2, "Invalid combination of input arguments. Specify -q/--query and -x/--xml-format to run an XML "
                "query.  Please run 'qz-smi -h' for help.\n\n");
    if (o.display && !o.query)
        quit(2, "Invalid combination of input arguments. Specify -q/--query and -d/--display to run a filtered "
                "query.  Please run 'qz-smi -h' for help.\n\n");
    if (o.intervalMs == 0)
        quit(2, "%s", kLoopZero);
    // A single report ends by itself; a loop needs the handler to be stopped in an orderly way.
    if (o.intervalMs != -1 && installControlHandler() != 0)
        quit(QZML_ERROR_UNKNOWN, "Failed to install the control handler\n\n");
    if (o.display && o.xml)
        quit(2, "Invalid combination of input arguments: --display/-d flags can not be combined with "
                "-x/--xml-format flags.\n");
    if (o.display && o.unit)
        quit(2, "Invalid combination of input arguments: --display/-d flags can not be combined with -u/--unit "
                "flags.\n");
    if (o.dtd && !o.xml)
        quit(2, "Invalid combination of input arguments: Specify -x/--xml-format with the -q/--query and --dtd "
                "flags to embed DTD.\n");
    if (!parseDisplayFlags(o.display, kDisplayNames))
        quit(2, "Failed to parse --display/-d flags\n");
}

// The output is opened (and a file truncated) only once nothing can refuse the command.
[[noreturn]] void runReports(const ReportOptions &o)
{
    qzmlDevice_t *handles = nullptr;
    // A unit report leaves handles null, which free accepts later.
    if (!o.unit)
        getDeviceList(o.ids, nullptr, &handles);
    if (!createLog(o.file)) {
        // quit does not return, so the list must be released first.
        free(handles);
        quit(QZML_ERROR_UNKNOWN, "Failed to create the log file %s\n\n", o.file);
    }
    int status = 0;
    // With an interval of -1, sleepMs returns at once and quitFlag is set, so the loop ends after
    // one pass. With 100 it prints, sleeps 100 ms and prints again until the flag is set, a report
    // fails or the output fails.
    while (!quitFlag) {
        status = o.query ? printDeviceQuery(o.xml, o.dtd, handles, o.display) : printSummary(handles);
        if (status != 0 || stdoutOutputFailed(o.file))
            break;
        sleepMs(o.intervalMs);
        if (o.intervalMs < 1)
            quitFlag = 1;
    }
    free(handles);
    quit(status, nullptr);
}

// Passing argc - 1 and argv + 1 makes the sub-command's name the callee's argv[0]; runVgpu does
// the same.
int runDmon(int argc, char **argv)
{
    // Returns only when its options could not be allocated.
    if (qzsmiSystemMon(0, argc - 1, argv + 1) != 0)
        quit(QZML_ERROR_UNKNOWN, nullptr);
    return 0;
}

// Returns after its help, its accounted-apps form and its loops; its other ends go through quit.
int runVgpu(int argc, char **argv)
{
    qzsmiVgpu(argc - 1, argv + 1);
    return 0;
}

// The sub-commands that own the rest of the command line, after --debug= is taken out.
struct SubCommand {
    const char *name;
    // False makes main skip initLibrary, as for firmware.
    bool needsLibrary;
    int (*run)(int argc, char **argv); // argv[1] is the name
};

constexpr SubCommand kSubCommands[] = {
    {"firmware", false, runFirmware},
    {"dmon", true, runDmon},
    {"vgpu", true, runVgpu},
};

// The match is exact and case-sensitive; null sends main on to the options.
const SubCommand *findSubCommand(const char *name)
{
    for (const SubCommand &sub : kSubCommands)
        if (strcmp(sub.name, name) == 0)
            return &sub;
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    // The daemon is started by its own service, never through this command line.
    if (argc > 1 && strcmp(argv[1], "daemon") == 0)
        return 0;
    zkosInit();
    // Must precede the look at argv[1]: in qz-smi --debug=f dmon the sub-command moves from
    // argv[2] to argv[1].
    takeDebugArgument(&argc, argv);

    SMI_TRACE("DEBUG", "[func %s] QZSMI Ver    : %s\n", "main", kSmiVersion);
    SMI_TRACE("DEBUG", "[func %s] Build branch  : %s\n", "main", kSmiBranch);
    SMI_TRACE("DEBUG", "[func %s] Build date    : %s\n", "main", kSmiBuildDate);
    SMI_TRACE("DEBUG", "[func %s] Running with arguments:\n", "main");
    for (int i = 0; i < argc; ++i)
        SMI_TRACE("DEBUG", "[func %s] argv[%d] = \"%s\"\n", "main", i, argv[i]);

    if (argc > 1) {
        // A sub-command gets the whole remaining line, so a -h after its name goes to it and not
        // to scanHelp.
        if (const SubCommand *sub = findSubCommand(argv[1])) {
            if (sub->needsLibrary)
                initLibrary();
            return sub->run(argc, argv);
        }
        scanHelp(argc, argv);
    }
    initLibrary();
    // parseGeneral knows neither -L nor --pci-info and would count them as unknown, so these scans
    // come first.
    scanList(argc, argv);
    scanPciInfo(argc, argv);
    const ChangeOptions changes = scanChanges(argc, argv);
    if (changes.count > 0)
        runChanges(changes);
    runQuerySwitch(argc, argv, false);
    const ReportOptions options = parseGeneral(argc, argv);
    checkGeneral(options);
    runReports(options);
}
