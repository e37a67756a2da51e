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

int dump_QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS(const QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS *p, char *buf, int size);
int dump_QZ_FBC_SETUP_PARAMS(const QZ_FBC_SETUP_PARAMS *p, char *buf, int size);
int dump_QZ_FBC_GRAB_FRAME_PARAMS(const QZ_FBC_GRAB_FRAME_PARAMS *p, char *buf, int size);
int dump_QZ_FBC_GET_STATUS_PARAMS(const QZ_FBC_GET_STATUS_PARAMS *p, char *buf, int size);

#ifdef __cplusplus
}
#endif
