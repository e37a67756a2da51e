// The daemon body as a program of its own: `qz-smi daemon` returns at once, so tests come in here.
// argv[0] stands where the tool has "daemon".
#include "smi_options.h"

int main(int argc, char **argv)
{
    return qzsmiDaemon(argc, argv);
}
