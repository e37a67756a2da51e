// Usage text of qz-smi. It lists options that the parser refuses and leaves out some it takes;
// the parser is what counts.
#include "output.h"

namespace {

// Each entry is printed with one newline added, so an entry that ends in "\n" leaves a blank line
// after it and one without runs straight on to the next line. Commas matter: neighbouring literals
// with none between them join into one entry, as in the --gpu-reset and --virt-mode texts, which
// therefore carry their own line ends inside. A comma added after such an inner "\n" would put a
// blank line in the middle of the paragraph.
constexpr const char *kUsageItems[] = {
    "QZSMI provides monitoring information for gpu devices.",
    "The data is presented in either a plain text or an XML format, via stdout or a file.",
    "QZSMI also provides several management operations for changing the device state.\n",
    "qz-smi [OPTION1 [ARG1]] [OPTION2 [ARG2]] ...\n",
    "    -h,   --help                Print usage information and exit.\n",
    "  LIST OPTIONS:\n",
    "    -L,   --list-gpus           Display a list of GPUs connected to the system.\n",
    "  SUMMARY OPTIONS:\n",
    "    <no arguments>              Show a summary of GPUs connected to the system.\n",
    "    [plus any of]\n",
    "    -i,   --id=                 Target a specific GPU.",
    "    -f,   --filename=           Log to a specified file, rather than to stdout.",
    "    -l,   --loop=               Probe until Ctrl+C at specified second interval.\n",
    "  QUERY OPTIONS:\n",
    "    dmon,                       Query the usage of GPU in real-time.\n",
    "    -q,   --query               Display GPU or Unit info.\n",
    "    [plus any of]\n",
    "    -i,   --id=                 Target a specific GPU or Unit.",
    "    -f,   --filename=           Log to a specified file, rather than to stdout.",
    "    -x,   --xml-format          Produce XML output.",
    "          --dtd                 When showing xml output, embed DTD.",
    "    -d,   --display=            Display only selected information: MEMORY,",
    "                                    UTILIZATION, ECC, TEMPERATURE, POWER, CLOCK,",
    "                                    COMPUTE, PIDS, PERFORMANCE, SUPPORTED_CLOCKS,",
    "                                    PAGE_RETIREMENT, ACCOUNTING, ENCODER_STATS, FBC_STATS",
    "                                Flags can be combined with comma e.g. ECC,POWER.",
    "                                Sampling data with max/min/avg is also returned ",
    "                                for POWER, UTILIZATION and CLOCK display types.",
    "                                Doesn't work with -u or -x flags.",
    "    -l,   --loop=               Probe until Ctrl+C at specified second interval.\n",
    "    -lms, --loop-ms=            Probe until Ctrl+C at specified millisecond interval.\n",
    "    -r    --gpu-reset           Trigger reset of the GPU.\n"
    "                                Can be used to reset the GPU HW state in situations\n"
    "                                that would otherwise require a machine reboot.\n"
    "                                Typically useful if a double bit ECC error has\n"
    "                                occurred.\n"
    "                                Reset operations are not guaranteed to work in\n"
    "                                all cases and should be used with caution.",
    "    -vm   --virt-mode=          Switch GPU Virtualization Mode:\n"
    "                                Sets GPU virtualization mode to 1/VGPU or 2/VGPU_A\n"
    "                                Virtualization mode of a GPU can only be set when\n"
    "                                it is running on a hypervisor.",
    "\n   [plus optional]\n",
    "    -i,   --id=                 Target a specific GPU.",
    "    -eow, --error-on-warning    Return a non-zero error for warnings.\n",
    "  UNIT MODIFICATION OPTIONS:\n",
    "     [plus optional]\n",
    "    -f,   --filename=           Log to a specified file, rather than to stdout.",
    "    --debug=                    Log encrypted debug information to a specified file. \n",
    "Please see the qz-smi(1) manual page for more detailed information.",
};

} // namespace

// Prints the heading and then the table from top to bottom, and returns; ending the program is
// left to the caller. Since smiPrintf also hands its text to the trace log, the whole usage text
// goes there under the "stdout" tag too.
void printUsage()
{
    // The heading ends in two newlines to set it off from the first entry; the version is the
    // constant from output.h.
    smiPrintf("GPU System Management Interface -- v%s\n\n", kSmiVersion);
    // The entry is passed as an argument and not as the format, so a percent sign in a usage text
    // would print as it stands. A new line of help needs only a new entry, since the loop takes
    // its bounds from the array.
    for (const char *item : kUsageItems)
        smiPrintf("%s\n", item);
}
