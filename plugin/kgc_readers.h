// The value sources: the qzgpu information file, the krt410 attributes with the devfreq node,
// and the krt410d attributes of DRM card 0 or 1.
#pragma once

#include "kgc_context.h"

#include <cstddef>
#include <cstdint>

// Every source is read one line, or 62 characters of a longer line, at a time.
constexpr size_t kKgcLineSize = 63;

// Kinds of kgc_read_gpuinfo_item: 0 and 1 read ": %d", 2 ": %f", 3 the first word after the colon.
enum KgcGpuinfoKind { kGpuinfoInt = 0, kGpuinfoUInt = 1, kGpuinfoFloat = 2, kGpuinfoText = 3 };
// 0 once a chunk holding the key and a colon was found (out is set only when the value parsed),
// -1 when the file cannot be opened or has no such chunk.
int32_t kgc_read_gpuinfo_item(const KgcBoardInfo *board, const char *key, int kind, uint32_t size, void *out);
int32_t kgcGpuinfoInt(const KgcBoardInfo *board, const char *key, int32_t *out);
int32_t kgcGpuinfoFloat(const KgcBoardInfo *board, const char *key, float *out);
int32_t kgcGpuinfoText(const KgcBoardInfo *board, const char *key, uint32_t size, char *text);

// Kinds of kgc_read_sysfs_int.
enum KgcSysfsKind { kSysfsDebugfs = 1, kSysfsKrt410Hwmon = 2, kSysfsDevfreq = 3 };
// The first line parsed with "%d"; a file that cannot be opened leaves out alone and gives 0.
// -1 only for an unknown kind.
int32_t kgc_read_sysfs_int(const char *name, int kind, int32_t *out);
// The first line as text without its line end; a file that cannot be opened leaves line alone.
int32_t kgcReadSysfsText(const char *name, int kind, char (&line)[kKgcLineSize]);

// A krt410d attribute of card 0, else card 1: its first line as a number in prefix notation
// (0 without a leading number) and, when asked, as text with its line end. Leaves both alone
// when neither card has the file or it cannot be read.
void kgc_read_hwmon_attr(const char *name, uint64_t *number, char (*text)[kKgcLineSize]);

// Shorthands: a krt410 attribute as "%d", a krt410d attribute as a number; 0 when unread.
int32_t kgcKrt410Number(const char *name);
uint64_t kgcHwmonNumber(const char *name);
