// Option tables of dmon, pmon and daemon.
#include "smi_options.h"

namespace {

constexpr const char *kSep = "\n\t";
// The leading blanks line the help texts up: the long name and its blanks make 13 characters
// together, as in --id with 4 + 9 and --filename with 10 + 3. A new row needs the same sum.
constexpr const char *kIdHelp = "         Comma separated Enumeration index, PCI bus ID or UUID";
// Shared by dmon and daemon, so a letter added or removed here changes the help of both.
constexpr const char *kMetricHelp = "     One or more metrics [default=puc]\n"
                                    "                          Can be any of the following:\n"
                                    "                              p - Power Usage and Temperature\n"
                                    "                              u - Utilization\n"
                                    "                              c - Proc and Mem Clocks\n"
                                    "                              v - Power and Thermal Violations\n"
                                    "                              m - FB and Bar1 Memory\n"
                                    "                              e - ECC Errors and PCIe Replay errors\n"
                                    "                              t - PCIe Rx and Tx Throughput";
// pmon has its own list because it offers just u and m and has another default, u.
constexpr const char *kPmonMetricHelp = "     One or more metrics [default=u]\n"
                                        "                          Can be any of the following:\n"
                                        "                              u - Utilization\n"
                                        "                              m - FB memory usage";
constexpr const char *kOptionsHelp = "    One or more from the following:\n"
                                     "                              D - Include Date (YYYYMMDD) in scrolling output\n"
                                     "                              T - Include Time (HH:MM:SS) in scrolling output";
constexpr const char *kFileHelp = "   Log to a specified file, rather than to stdout";
constexpr const char *kHelpHelp = "       Display help information";
constexpr const char *kCountHelp = "      Collect specified number of samples and exit";

} // namespace

extern "C" {

// The first column is the id by which an option is asked for, so it must stay unique within the
// table. qzsmiSystemMon passes the row count 7 as a plain number; adding a row means changing the
// size here, in the header and in that call.
const CmdLineOption kDmonOptions[7] = {
    {0, "-i", "--id", kIdHelp, kSep, kOptionRequiredValue},
    {1, "-d", "--delay", "      Collection delay/interval in seconds [default=1sec]", kSep, kOptionRequiredValue},
    {2, "-c", "--count", kCountHelp, kSep, kOptionRequiredValue},
    {3, "-s", "--select", kMetricHelp, kSep, kOptionRequiredValue},
    {4, "-o", "--options", kOptionsHelp, kSep, kOptionRequiredValue},
    {5, "-f", "--filename", kFileHelp, kSep, kOptionRequiredValue},
    {6, "-h", "--help", kHelpHelp, kSep, kOptionNoValue},
};

// Ids and switches match kDmonOptions row by row, which lets the one help id 6 serve both modes;
// only the delay and metric texts differ.
const CmdLineOption kPmonOptions[7] = {
    {0, "-i", "--id", kIdHelp, kSep, kOptionRequiredValue},
    {1, "-d", "--delay", "      Collection delay/interval in seconds [default=1sec, max=10secs]", kSep,
     kOptionRequiredValue},
    {2, "-c", "--count", kCountHelp, kSep, kOptionRequiredValue},
    {3, "-s", "--select", kPmonMetricHelp, kSep, kOptionRequiredValue},
    {4, "-o", "--options", kOptionsHelp, kSep, kOptionRequiredValue},
    {5, "-f", "--filename", kFileHelp, kSep, kOptionRequiredValue},
    {6, "-h", "--help", kHelpHelp, kSep, kOptionNoValue},
};

// Ids 2 to 5 stand for other options than in the two tables above: 2 is --select, not --count, and
// 3 is --path, not --select. An id therefore has a meaning only together with its mode. The
// directory in the --path text repeats kDefaultLogDirectory by hand, so the two must change
// together.
const CmdLineOption kDaemonOptions[7] = {
    {0, "-i", "--id", kIdHelp, kSep, kOptionRequiredValue},
    {1, "-d", "--delay", "      Collection delay/interval in seconds [default=10secs]", kSep, kOptionRequiredValue},
    {2, "-s", "--select", kMetricHelp, kSep, kOptionRequiredValue},
    {3, "-p", "--path",
     "       Path of directory to write to [default]:\n                              Unix - /var/log/xwstats", kSep,
     kOptionRequiredValue},
    {4, "-j", "--join", "       User provided string to append the log file name", kSep, kOptionRequiredValue},
    {5, "-t", "--term", "       Terminate Daemon [Best Effort]", kSep, kOptionNoValue},
    {6, "-h", "--help", kHelpHelp, kSep, kOptionNoValue},
};
}
