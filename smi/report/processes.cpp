// The library has no per-device process query, so the list stays as the caller zeroed it.
#include "processes.h"

#include <cstdlib>
#include <cstring>

int collectRunningProcesses() { return 0; }

int getRunningProcesses(qzmlDevice_t device, ProcessRecord *list, unsigned int *count)
{
    // Checked first, so a null argument gives an error code and not the 0 that stands for an empty
    // but valid list.
    if (!device || !list || !count)
        return QZML_ERROR_INVALID_ARGUMENT;
    return collectRunningProcesses();
}

int getProcessName(uint32_t pid, char **name)
{
    // The size doubles until the name fits: a name of 2047 characters fills the first 2048 bytes,
    // so it is asked for again with 4096. On failure the buffer is freed here and *name stays as
    // the caller set it.
    for (size_t size = 2048;; size *= 2) {
        char *buffer = (char *)malloc(size);
        if (!buffer)
            return QZML_ERROR_UNKNOWN;
        const qzmlReturn_t rc = qzmlSystemGetProcessName(pid, buffer, (unsigned int)size);
        if (rc != QZML_SUCCESS) {
            free(buffer);
            return (int)rc;
        }
        // A text that fills the buffer may have been cut: try a larger one.
        if (strnlen(buffer, size) == size - 1) {
            free(buffer);
            continue;
        }
        *name = buffer;
        return 0;
    }
}

const char *processTypeText(int32_t type)
{
    switch (type) {
    case 1: return "C";
    case 2: return "G";
    case 3: return "C+G";
    case 5: return "M+C";
    case 7: return "M+C+G";
    default: return nullptr;
    }
}

RunningProcesses::RunningProcesses(qzmlDevice_t device)
    : list_(static_cast<ProcessRecord *>(calloc(kMaxProcesses, sizeof(ProcessRecord))))
{
    // Without a list, result_ and count_ keep their defaults, an error code and 0, so forEachNamed
    // visits nothing and never touches the null list.
    if (list_)
        result_ = getRunningProcesses(device, list_.get(), &count_);
}

void RunningProcesses::forEachNamed(
    const std::function<void(const ProcessRecord &, int nameRc, const char *name)> &visit) const
{
    for (unsigned int i = 0; i < count_; ++i) {
        const ProcessRecord &p = list_.get()[i];
        char *name = nullptr;
        const int nameRc = getProcessName(p.pid, &name);
        if (nameRc != QZML_ERROR_NOT_FOUND)
            visit(p, nameRc, name);
        // The name lives only for the duration of the visit, so a visitor that wants to keep it
        // must copy it.
        free(name);
    }
}
