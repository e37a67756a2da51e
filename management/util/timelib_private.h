// Time helpers used only inside libqz-ml.
#pragma once

#include "timelib.h"

#ifdef __cplusplus
extern "C" {
#endif

double timelib_dsecSince1970(void);
uint32_t timelib_local_to_gmt(uint32_t seconds);

#ifdef __cplusplus
}
#endif
