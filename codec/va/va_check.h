// The one form of a VA failure line: function, VA call, source line.
#pragma once

#include "qzfbc_log.h"

#define QZGPU_VA_FAILED(call) qzfbc_log(LOG_ERR, "%s:%s (%d) failed", __func__, call, __LINE__)

// Logs and evaluates to true when the status is a failure.
#define QZGPU_VA_FAIL(status, call) ((status) != VA_STATUS_SUCCESS ? (QZGPU_VA_FAILED(call), true) : false)
