// Running processes of a device, shared by the report and the summary.
#pragma once

#include <cstdint>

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
