// What the parts of the vgpu sub-command share: its options, the selected boards, the short
// status texts, the tables and the change actions.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "option_parser.h"
#include "qz_handles.h"
#include "qzml.h"

// Arrays for the library's size-query calls; a failed allocation is a null pointer.
template <class T>
qz::Malloced<T[]> allocArray(unsigned int count)
{
    return qz::Malloced<T[]>(static_cast<T *>(calloc(count ? count : 1, sizeof(T))));
}

// Ids of the option table rows (an id is its row's position).
enum VgpuOption : uint64_t {
    kOptHelp,
    kOptId,
    kOptQuery,
    kOptUtilization,
    kOptPmon,
    kOptSupported,
    kOptCreatable,
    kOptEncoderSessions,
    kOptVerbose,
    kOptLoop,
    kOptAccountedApps,
    kOptFbcSessions,
    kOptCreate,
    kOptRemove,
    kOptReload,
    kOptReset,
    kOptHeads,
    kOptScheduleMode,
    kOptScheduleInterval,
    kVgpuOptionCount
};

// The boards of the selection in vGPU host mode, in index order, null-terminated.
struct VgpuDevices {
    unsigned int count = 0;
    qz::Malloced<qzmlDevice_t[]> handles;
};

// 0; 2 when -i has no usable value; 6 when no selected board is in vGPU host mode. Frees what
// devices held before. ids: the -i text, or nullptr for every board.
int selectVgpuDevices(const char *ids, VgpuDevices *devices);
void freeVgpuDevices(VgpuDevices *devices);

// "N/A" for 3 and 6, "Unknown" for 999, "ERR!" for any other status.
const char *statusCellText(qzmlReturn_t status);

// Tables (vgpu_tables.cpp). Every line goes through the report writer.
void printUtilizationHeader();
void printUtilizationRows(qzmlDevice_t device, uint32_t windowSec);
void printProcessHeader();
void printProcessRows(qzmlDevice_t device, uint32_t windowSec);
// Ends the program when listing the vGPUs or their samples fails.
void printVgpuReport(qzmlDevice_t device, uint32_t windowSec);
using VgpuTypeList = qzmlReturn_t (*)(qzmlDevice_t, unsigned int *, qzmlVgpuTypeId_t *);
qzmlReturn_t printVgpuTypes(qzmlDevice_t device, VgpuTypeList list, bool verbose);
void printVgpuSummaryHeader();
void printVgpuSummaryRows(qzmlDevice_t device, uint32_t windowSec);
void printVgpuErrorRow(qzmlReturn_t status);

// Change actions (vgpu_changes.cpp); each ends the program.
[[noreturn]] void qzsmiVgpuCreate(const SmiOptionParser *parser, const VgpuDevices &devices);
[[noreturn]] void qzsmiVgpuScheduleMode(const SmiOptionParser *parser, const VgpuDevices &devices);
[[noreturn]] void qzsmiVgpuRemove(const SmiOptionParser *parser, const VgpuDevices &devices);
[[noreturn]] void qzsmiVgpuScheduleInterval(const SmiOptionParser *parser, const VgpuDevices &devices);
[[noreturn]] void qzsmiVgpuReload(const SmiOptionParser *parser, const VgpuDevices &devices);
[[noreturn]] void qzsmiVgpuReset(const SmiOptionParser *parser, const VgpuDevices &devices);
[[noreturn]] void qzsmiVgpuHeads(const SmiOptionParser *parser, const VgpuDevices &devices);

// Milliseconds of a scheduler interval value at a clock in kHz: 2^(value mod 64) / clock, rounded.
long long schedulerIntervalToMs(unsigned int clockKhz, int value);
const char *schedulerModeName(int mode);
