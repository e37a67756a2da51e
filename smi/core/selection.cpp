// Turns the id list of -i into device handles.
#include "selection.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bus_id.h"
#include "quit.h"
#include "return_codes.h"
#include "util.h"

namespace {

constexpr unsigned int kUuidSize = 80, kSerialSize = 30, kIndexTextSize = 34;

bool containsColon(const char *s) { return strchr(s, ':') != nullptr; }

} // namespace

int deviceMatchesId(uint32_t index, const char *id, int *match, const char **error)
{
    *error = "";
    *match = 0;
    if (!id) {
        *match = 1;
        return 0;
    }
    if (isUnsignedString(id)) {
        unsigned int count = 0;
        if (qzmlDeviceGetCount(&count) != QZML_SUCCESS) {
            *error = "Unable to determine the number of GPUs";
            return 1;
        }
        const unsigned long n = strtoul(id, nullptr, 0);
        if (n < count) {
            *match = n == index;
            return 0;
        }
    }
    if (containsColon(id)) {
        // a part that "%x" would wrap names no board
        if (qz::BusId parts; qz::parseBusId(id, &parts) == qz::BusIdRead::Unfit)
            return 0;
        unsigned int domain = 0, bus = 0, device = 0, function = 0;
        if (qzmlUtilParseBusId(id, &domain, &bus, &device, &function) != QZML_SUCCESS) {
            *error = "Invalid PCI bus id format. Try format [domain:]bus:device.function E.g. 0:2:0.0";
            return 1;
        }
        unsigned int d = 0, b = 0, dev = 0;
        const qzmlReturn_t rc = qzmlGetPciDeviceForIndex(index, &d, &b, &dev);
        if (rc == QZML_ERROR_UNINITIALIZED || rc == QZML_ERROR_NOT_SUPPORTED) {
            *error = "Mismatch in expected QZML version.  Are you sure you are using the correct QZML version?";
            return 1;
        }
        if (rc != QZML_SUCCESS) {
            *error = "Internal application error";
            return 1;
        }
        *match = d == domain && b == bus && dev == device && function == 0;
        return 0;
    }
    qzmlDevice_t handle = nullptr;
    qzmlReturn_t rc = qzmlDeviceGetHandleByIndex(index, &handle);
    if (rc == QZML_ERROR_NO_PERMISSION)
        return 0;
    if (rc != QZML_SUCCESS) {
        *error = errorStringLong(rc);
        return 1;
    }
    char text[kUuidSize] = {};
    const bool uuid = strncmp(id, "GPU", 3) == 0;
    rc = uuid ? qzmlDeviceGetUUID(handle, text, kUuidSize) : qzmlDeviceGetSerial(handle, text, kSerialSize);
    if (rc == QZML_ERROR_NOT_SUPPORTED)
        return 0;
    if (rc != QZML_SUCCESS) {
        *error = codeText(rc);
        return 1;
    }
    *match = strcmp(text, id) == 0;
    return 0;
}

// Nothing calls this yet.
int deviceMatchesIdOrQuit(qzmlDevice_t device, const char *id)
{
    if (!id)
        return 1;
    unsigned int index = 0;
    // deviceMatchesId works on indexes, so the handle is turned back into one first.
    if (qzmlDeviceGetIndex(device, &index) != QZML_SUCCESS)
        quit(QZML_ERROR_UNKNOWN, "QZML internal error");
    int match = 0;
    const char *error = "";
    if (deviceMatchesId(index, id, &match, &error) != 0) {
        char indexText[kIndexTextSize];
        uintToString(index, indexText, sizeof indexText);
        quit(QZML_ERROR_UNKNOWN, "Problem with GPU %s: %s\n", indexText, error);
    }
    return match;
}

// Goes over the boards on the outside and the ids on the inside, so the result is in index order
// whatever the order of the list, without duplicates: "1,0,1" on two boards gives 0, then 1. A
// null idList selects every board that can be opened. The array passes to the caller, who must
// release it with free.
void getDeviceList(const char *idList, unsigned int *countOut, qzmlDevice_t **handlesOut)
{
    unsigned int count = 0;
    const qzmlReturn_t countRc = qzmlDeviceGetCount(&count);
    if (countRc != QZML_SUCCESS)
        quit((int)countRc, "Unable to determine the number of GPUs");
    char *work = nullptr;
    const size_t listLength = idList ? strlen(idList) : 0;
    if (idList && !(work = (char *)malloc(listLength + 1)))
        quit(QZML_ERROR_UNKNOWN, "Out of memory");
    // The extra element holds the terminating nullptr when every board is selected.
    auto *handles = (qzmlDevice_t *)calloc(count + 1, sizeof(qzmlDevice_t));
    if (!handles) {
        free(work);
        quit(QZML_ERROR_UNKNOWN, "Out of memory");
    }
    if (count == 0)
        quit(QZML_ERROR_NOT_FOUND, "No devices were found\n");

    unsigned int selected = 0;
    bool permissionProblem = false;
    for (unsigned int i = 0; i < count; ++i) {
        char indexText[kIndexTextSize];
        uintToString(i, indexText, sizeof indexText);
        char *saved = nullptr;
        const char *token = nullptr;
        if (work) {
            memcpy(work, idList, listLength + 1); // strtok cut the last copy
            token = strtok_r(work, ",", &saved);
            // strtok_r skips empty fields, so this is reached for an empty list or one of commas
            // only.
            if (!token)
                quit(QZML_ERROR_UNKNOWN, "Failed to parse device string on command line");
        }
        // Without a list the body runs once per board, with the null token that matches every
        // index.
        do {
            int match = 0;
            const char *error = "";
            if (deviceMatchesId(i, token, &match, &error) != 0)
                quit(QZML_ERROR_UNKNOWN, "Problem with GPU %s: %s\n", indexText, error);
            if (match) {
                qzmlDevice_t handle = nullptr;
                const qzmlReturn_t rc = qzmlDeviceGetHandleByIndex(i, &handle);
                // Remembered, not fatal: the message about permissions appears only if no board at
                // all was selected.
                if (rc == QZML_ERROR_NO_PERMISSION)
                    permissionProblem = true;
                else if (rc != QZML_SUCCESS)
                    quit((int)rc, "Unable to determine the device handle for GPU %s: %s\n", indexText,
                         errorStringLong(rc));
                else
                    handles[selected++] = handle;
                // Stopping at the first match keeps a board named twice from being stored twice
                // and overrunning handles.
                break;
            }
        } while (work && (token = strtok_r(nullptr, ",", &saved)));
    }
    handles[selected] = nullptr;
    if (selected == 0) {
        if (permissionProblem)
            quit(QZML_ERROR_NO_PERMISSION,
                 "No devices were found. Please make sure /dev/qz* files are readable by current user.\n");
        quit(QZML_ERROR_NOT_FOUND, "No devices were found\n");
    }
    if (countOut)
        *countOut = selected;
    if (handlesOut)
        *handlesOut = handles;
    else
        free(handles);
    free(work);
}
