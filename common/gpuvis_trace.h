// Begin and end markers of nested work spans in the kernel's ftrace marker file.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#include "qzfbc_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Calling this first is optional, as the print functions do it themselves. Returns the marker
// descriptor, which stays owned by the library, or -1.
QZFBC_EXPORT int gpuvis_trace_init(void);
// Never null; an empty string means no tracefs was found.
QZFBC_EXPORT const char *gpuvis_get_tracefs_dir(void);
QZFBC_EXPORT const char *gpuvis_get_tracefs_filename(char *buf, size_t size, const char *file);
// Returns the bytes written or -1. The end marker must carry the same ctx.
QZFBC_EXPORT int gpuvis_trace_begin_ctx_printf(unsigned int ctx, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
QZFBC_EXPORT int gpuvis_trace_begin_ctx_vprintf(unsigned int ctx, const char *format, va_list ap)
    __attribute__((format(printf, 2, 0)));
QZFBC_EXPORT int gpuvis_trace_end_ctx_printf(unsigned int ctx, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
QZFBC_EXPORT int gpuvis_trace_end_ctx_vprintf(unsigned int ctx, const char *format, va_list ap)
    __attribute__((format(printf, 2, 0)));
QZFBC_EXPORT void util_gpuvis_init_once(void);
// Begin and end must run on the same thread.
QZFBC_EXPORT int util_gpuvis_begin(const char *name);
QZFBC_EXPORT int util_gpuvis_end(void);

#ifdef __cplusplus
}
#endif
