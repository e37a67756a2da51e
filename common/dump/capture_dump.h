// One-line text forms of the capture records, for the parameter log. Each writes at most `size`
// bytes (NUL included) and returns the length written; nothing for a null record or buffer.
#pragma once

#include <stddef.h>

#include "qzfbc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// The rectangles of a grab record listed at most (the record comes straight from the client).
enum { QZFBC_DUMP_MAX_RECTS = 64 };

// The formatters themselves are declared in qzfbc_api.h (they are exported).

#ifdef __cplusplus
}
#endif
