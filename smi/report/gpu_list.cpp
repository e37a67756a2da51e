// GPU list, reset and the per-device setters.
#include "gpu_list.h"

#include <cstdio>

#include "output.h"
#include "util.h"
#include "return_codes.h"
#include "text.h"

namespace {

constexpr unsigned int kIndexTextSize = 34, kNameSize = 64, kUuidSize = 80;

// Shown for a device without a bus-id text.
const char *busText(const char *busId) { return busId ? busId : "N/A"; }

// The three texts are printf formats filled by reportSetter, so their placeholders must keep its
// argument order: the bus id alone for notSupported, bus id then number for invalid, bus id then
// error text for failed. They reach the print call through a pointer, where the compiler may not
// notice a mismatch.
struct SetterTexts {
    const char *notSupported;
    const char *invalid;
    const char *failed;
};

// Turns a setter's library code into at most one message and hands the code back as an int.
// Success prints nothing. busText stands in for a null bus id, so "%s" never receives a null
// pointer.
int reportSetter(qzmlReturn_t rc, const SetterTexts &texts, int value, const char *busId)
{
    if (rc == QZML_ERROR_NOT_SUPPORTED)
        smiPrintf(texts.notSupported, busText(busId));
    else if (rc == QZML_ERROR_INVALID_ARGUMENT)
        smiPrintf(texts.invalid, busText(busId), value);
    else if (rc != QZML_SUCCESS)
        smiPrintf(texts.failed, busText(busId), qzmlErrorString(rc));
    return (int)rc;
}

} // namespace

int listGpus()
{
    unsigned int count = 0;
    qzmlReturn_t rc = qzmlDeviceGetCount(&count);
    if (rc != QZML_SUCCESS) {
        smiPrintf("Unable to determine the number of available GPUs: %s\n", codeText(rc));
        return (int)rc;
    }
    // An empty system is not an error: the message is printed, the loop does not run and the
    // result stays 0.
    if (count == 0)
        smiPrintf("No devices found.\n");
    // Holds the code of the latest board whose handle or name could not be read. A later board
    // that works does not clear it, so with three boards and a failure on the second, the list
    // shows the other two and still returns the second one's code.
    int result = 0;
    for (unsigned int i = 0; i < count; ++i) {
        char indexText[kIndexTextSize];
        uintToString(i, indexText, sizeof indexText);
        qzmlDevice_t device = nullptr;
        if ((rc = qzmlDeviceGetHandleByIndex(i, &device)) != QZML_SUCCESS) {
            smiPrintf("Unable to determine the device handle for gpu %s: %s\n", indexText, errorStringLong(rc));
            result = (int)rc;
            continue;
        }
        char name[kNameSize] = {};
        if ((rc = qzmlDeviceGetName(device, name, sizeof name)) != QZML_SUCCESS) {
            smiPrintf("Unable to determine the product name for gpu %s: %s\n", indexText, codeText(rc));
            result = (int)rc;
            continue;
        }
        char uuid[kUuidSize] = {};
        // An unreadable UUID does not cost the board its line: the error text takes the UUID's
        // place and result is left alone.
        rc = qzmlDeviceGetUUID(device, uuid, sizeof uuid);
        smiPrintf("GPU %u: %s (%s: %s)\n", i, displayText(name).c_str(), "UUID",
                  rc == QZML_SUCCESS ? displayText(uuid).c_str() : codeText(rc));
    }
    fflush(stdout);
    return result;
}

int resetGpus(qzmlDevice_t *handles, char **busIds)
{
    unsigned int busy = 0, failed = 0;
    int result = 0;
    // The array carries no length, so the null handle at its end is what stops the loop; busIds is
    // read at the same index and must cover the same boards. A board that fails does not stop the
    // ones after it from being reset.
    for (unsigned int i = 0; handles[i]; ++i) {
        const qzmlReturn_t rc = qzmlDeviceHardReset(handles[i]);
        const char *bus = busText(busIds[i]);
        if (rc == QZML_SUCCESS) {
            smiPrintf("GPU %s was successfully reset.\n", bus);
        } else if (rc == QZML_ERROR_IN_USE) {
            smiPrintf("GPU %s was in use.\n", bus);
            ++busy;
        } else {
            smiPrintf("Error encountered during reset of GPU %s.\n", bus);
            ++failed;
        }
        result = (int)rc;
    }
    // The advice waits until each board has been tried, so it appears once with a total. Two
    // boards in use give "2 devices are" and "these devices"; one gives "1 device is" and "this
    // device". Both summaries can appear in one run.
    if (busy)
        smiPrintf("\n%u %s currently being used by one or more other processes (e.g., graphics application such as "
                  "an X server, or a monitoring application such as another instance of qz-smi). Please first kill "
                  "all processes using %s applications running in the system.\n",
                  busy, busy == 1 ? "device is" : "devices are", busy == 1 ? "this device" : "these devices");
    if (failed)
        smiPrintf("\n%u %s did not complete reset successfully, and may be in an unstable state. Please reboot "
                  "your system.\n",
                  failed, failed == 1 ? "device" : "devices");
    return result;
}

int setVirtualizationMode(int mode, qzmlDevice_t device, const char *busId)
{
    static constexpr SetterTexts texts{"Setting virtualization mode is not supported for GPU %s.\n",
                                       "Either the GPU id %s or the virtualization mode %d is invalid.\n",
                                       "Unable to set virtualization mode for GPU %s: %s\n"};
    // The number is cast without a range check, leaving the library to judge it. If it answers
    // invalid argument for mode 7 on a board without a bus id, the line reads "Either the GPU id
    // N/A or the virtualization mode 7 is invalid."
    return reportSetter(qzmlDeviceSetVirtualizationMode(device, (qzmlGpuVirtualizationMode_t)mode), texts, mode,
                        busId);
}

// Nothing calls this yet.
int setSchedulerMode(int mode, qzmlDevice_t device, const char *busId)
{
    static constexpr SetterTexts texts{"Setting scheduler mode is not supported for GPU %s.\n",
                                       "Either the GPU id %s or the scheduler mode %d is invalid.\n",
                                       "Unable to set scheduler mode for GPU %s: %s\n"};
    return reportSetter(qzmlDeviceSetSchedulerMode(device, (qzmlGpuSchedulerMode_t)mode), texts, mode, busId);
}

// Nothing calls this yet.
int setSchedulerInterval(int interval, qzmlDevice_t device, const char *busId)
{
    static constexpr SetterTexts texts{"Setting scheduler interval is not supported for GPU %s.\n",
                                       "Either the GPU id %s or the scheduler interval %d is invalid.\n",
                                       "Unable to set scheduler interval for GPU %s: %s\n"};
    // The interval is a plain number and goes to the library without the enum cast that the two
    // mode setters need.
    return reportSetter(qzmlDeviceSetSchedulerInterval(device, interval), texts, interval, busId);
}
