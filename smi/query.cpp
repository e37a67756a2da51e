// Recognises the CSV query on a command line; the field engine is not part of this tool yet.
#include "query.h"

#include "cmdline.h"

// Sorts the command line into help, valid query or bad combination, and ends the process through
// quit for each of them.
void runQuerySwitch(int argc, char **argv, bool noLoop)
{
    (void)noLoop;
    if (argc < 2)
        return;
    bool query = false, help = false, unknown = false, format = false;
    int interval = -1;
    for (int i = 1; i < argc; ++i) {
        const char *v;
        // The value is not needed; matching alone keeps the switch from counting as unknown.
        if (getArgValue(argc, argv, &i, "-i", "--id=", nullptr)) {
        } else if ((v = getArgValue(argc, argv, &i, "-l", "--loop=", "5"))) {
            interval = loopSecondsToMs(v, "-l", "--loop=");
        } else if ((v = getArgValue(argc, argv, &i, "-lms", "--loop-ms=", "100"))) {
            interval = parseArgValue(v, "-lms", "--loop-ms=");
        } else if (getArgValue(argc, argv, &i, nullptr, "--format=", nullptr)) {
            format = true;
        } else if (getArgValue(argc, argv, &i, "-f", "--filename=", nullptr)) {
        } else if (getArgValue(argc, argv, &i, nullptr, "--query-gpu=", nullptr)) {
            if (query)
                quit(2, "Only one --query-* switch can be used at a time.\n");
            query = true;
        } else if (getArgValue(argc, argv, &i, nullptr, "--help-query-gpu", nullptr)) {
            help = true;
            // Help ends the scan, so later arguments are not examined.
            break;
        } else if (!query) {
            // Unrecognised arguments count only until --query-gpu= has been seen.
            unknown = true;
        }
    }
    if (!query && !help)
        return;
    if (help || !unknown) {
        if (!help && !format)
            quit(2, "\"--format=\" switch is missing. Please run 'qz-smi -h' for help.\n\n");
        // The interval starts at -1, so 0 can only come from a loop switch such as --loop=0.
        if (interval == 0)
            quit(2, "%s", kLoopZero);
        quit(3, "The CSV query is not available in this build.\n");
    }
    quit(2, "%s", kInvalidCombination);
}
