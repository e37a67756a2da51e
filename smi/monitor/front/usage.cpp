// Usage and help texts of dmon, pmon and daemon. Every line goes to stdout and the trace log,
// the option rows to stdout only.
#include "output.h"
#include "quit.h"
#include "smi_options.h"

namespace {

// Printed after each of the three descriptions and before the usage part.
constexpr const char *kProducts = "    Supported products: the QZ and QN boards of the KRT family.\n"
                                  "    Supported platforms: x64 and ppc64 bare-metal Linux.\n";

// Common end of all usage and help output: the three usage printers differ only in the line they
// pass, and the help printers arrive here through them. quit ends the program with the given
// status, so nothing placed after a call would run.
[[noreturn]] void printUsage(SmiOptionParser *parser, const char *usageLine, int status)
{
    smiPrintf("\n");
    // The text goes through %s instead of being the format, so a percent sign in it would print as
    // it is.
    smiPrintf("%s\n", usageLine);
    smiPrintf("\n");
    smiPrintf("    Options include:\n");
    smiOptionPrintHelp(parser, 0);
    smiPrintf("\n\n");
    quit(status, nullptr);
}

// Unlike printUsage this one returns, because each help printer goes on to its usage printer,
// which lists the options and ends the program.
void printDescription(const char *description)
{
    smiPrintf("\n");
    smiPrintf("%s\n", description);
    smiPrintf("%s", kProducts);
}

} // namespace

extern "C" {

// The three usage printers share the smiUsagePrinter signature, so smiOptionsCreate can take any
// of them as a callback.
void printDmonUsage(SmiOptionParser *parser, int status)
{
    printUsage(parser, "    Usage: qzs-smi dmon [options]", status);
}

void printPmonUsage(SmiOptionParser *parser, int status)
{
    printUsage(parser, "    Usage: qz-smi pmon [options]", status);
}

void printDaemonUsage(SmiOptionParser *parser, int status)
{
    printUsage(parser, "    Usage: qz-smi daemon [options]", status);
}

void printDmonHelp(SmiOptionParser *parser)
{
    printDescription("    GPU statistics are displayed in scrolling format with one line\n"
                     "    per sampling interval. Metrics to be monitored can be adjusted\n"
                     "    based on the width of terminal window. Monitoring is limited to\n"
                     "    a maximum of 4 devices. If no devices are specified, then up to\n"
                     "    first 4 supported devices under natural enumeration (starting\n"
                     "    with GPU index 0) are used for monitoring purpose.");
    // Help that was asked for is no error, so the status is 0; a usage printer called directly
    // takes its status from the caller.
    printDmonUsage(parser, 0);
}

void printPmonHelp(SmiOptionParser *parser)
{
    printDescription("    Process statistics are displayed in scrolling format per sampling\n"
                     "    interval. This tool lists the statistics for all the compute and \n"
                     "    graphics processes running on each device. Metrics to be monitored\n"
                     "     can be adjusted based on the width of terminal window. Monitoring\n"
                     "    is limited to a maximum of 4 devices. If no devices are specified,\n"
                     "    then up to first four supported devices under natural enumeration\n"
                     "    (starting with GPU index 0) are used for monitoring purpose.");
    printPmonUsage(parser, 0);
}

void printDaemonHelp(SmiOptionParser *parser)
{
    printDescription("    Runs as a background process to monitor one or more GPUs, the\n"
                     "    monitoring data is compressed and logged to a persistent storage.\n"
                     "    Monitoring is limited to a maximum of 4 devices. If no devices\n"
                     "    are specified, then up to first 4 supported devices under natural\n"
                     "    enumeration (starting with GPU index 0) are used for monitoring.");
    // Has to stand before the usage part, since printDaemonUsage does not return.
    smiPrintf("    This is an experimental feature.\n");
    printDaemonUsage(parser, 0);
}
}
