// Reset and virtualisation-mode changes on every board, each with its bus ID.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bounded_text.h"
#include "changes.h"
#include "gpu_list.h"
#include "options.h"
#include "qzml.h"
#include "qzml_tool.h"
#include "quit.h"
#include "selection.h"

namespace {

constexpr size_t kBusIdSize = 32;

// After getArgNumber a -1 may still be a mode given as "-1": the option's own argument tells.
bool isModeOption(const char *arg)
{
    // The 12 characters compared include the equals sign, so "--virt-mode=-1" matches while a bare
    // "--virt-mode" does not.
    return strncmp(arg, "--virt-mode=", 12) == 0;
}

} // namespace

ChangeOptions scanChanges(int argc, char **argv)
{
    // Each change found adds to count, repeats included: "-r -r" gives 2, which runChanges turns
    // down just as it does "-r" together with a mode. An argument that is neither change only sets
    // other, leaving the decision to runChanges.
    ChangeOptions c;
    for (int i = 1; i < argc; ++i) {
        if (isFlag(argc, argv, &i, "-r", "--gpu-reset")) {
            ++c.count;
            c.reset = true;
        } else if (const int mode = getArgNumber(argc, argv, &i, "-vm", "--virt-mode=", nullptr);
                   mode != -1 || isModeOption(argv[i])) {
            c.mode = mode;
            c.modeGiven = true;
            ++c.count;
        } else {
            c.other = true;
        }
    }
    return c;
}

void runChanges(const ChangeOptions &c)
{
    // These checks come before the device list is fetched, so a bad command line or a user without
    // root rights ends the program with no board touched.
    if (c.count != 1 || c.other)
        quit(2, "%s", kInvalidCombination);
    if (!isRootUser())
        quit(4, "Only root user can config gpu.\n");
    unsigned int count = 0;
    qzmlDevice_t *handles = nullptr;
    getDeviceList(nullptr, &count, &handles);
    // Zeroed entries matter: a board whose PCI query fails below is skipped and keeps a null,
    // which the messages show as "N/A".
    auto **busIds = (char **)calloc(count, sizeof(char *));
    if (!busIds)
        quit(QZML_ERROR_UNKNOWN, "Allocation error in initialization.\n\n");
    for (unsigned int i = 0; i < count; ++i) {
        qzmlPciInfo_t pci{};
        if (qzmlDeviceGetPciInfo(handles[i], &pci) != QZML_SUCCESS)
            continue;
        if (!(busIds[i] = (char *)malloc(kBusIdSize)))
            quit(QZML_ERROR_UNKNOWN, "Could not get PCI info.\n\n");
        // strnlen keeps the read inside pci.busId even when the library left it without a
        // terminator.
        qzml::copyText(busIds[i], kBusIdSize, std::string_view(pci.busId, strnlen(pci.busId, sizeof pci.busId)));
    }
    int status = 0;
    if (c.reset)
        status = resetGpus(handles, busIds);
    if (status == 0 && c.modeGiven)
        for (unsigned int i = 0; i < count; ++i)
            status = setVirtualizationMode(c.mode, handles[i], busIds[i]);
    // Entries still null need no test, as free accepts a null pointer.
    for (unsigned int i = 0; i < count; ++i)
        free(busIds[i]);
    free(busIds);
    free(handles);
    quit(status, nullptr);
}
