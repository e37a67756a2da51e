// Running processes of a device, shared by the report and the summary.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

#include "qz_handles.h"
#include "qzml.h"

struct ProcessRecord {
    int32_t type;        // 1 C, 2 G, 3 C+G, 5 M+C, 7 M+C+G
    uint32_t pid;
    uint64_t usedMemory; // bytes; all ones: not available
};

inline constexpr unsigned int kMaxProcesses = 500;

int getRunningProcesses(qzmlDevice_t device, ProcessRecord *list, unsigned int *count);
int collectRunningProcesses();
// On success *name is allocated; the caller frees it.
int getProcessName(uint32_t pid, char **name);
// nullptr for a type without letters
const char *processTypeText(int32_t type);

// The running processes of one device, listed once: a zeroed list of kMaxProcesses records that
// getRunningProcesses fills (999 when the list cannot be allocated).
class RunningProcesses {
public:
    explicit RunningProcesses(qzmlDevice_t device);

    int result() const { return result_; }
    unsigned int count() const { return count_; }

    // Each listed process whose name query did not answer "not found", with that query's code
    // and, on success, the name.
    void forEachNamed(const std::function<void(const ProcessRecord &, int nameRc, const char *name)> &visit) const;

private:
    qz::Malloced<ProcessRecord> list_;
    unsigned int count_ = 0;
    int result_ = QZML_ERROR_UNKNOWN;
};
