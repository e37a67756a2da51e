// Debug-log functions used only inside libqz-ml.
#pragma once

#include "logging.h"

#ifdef __cplusplus
extern "C" {
#endif

extern loggingCallback_t logging_callback;
void loggingInit(const char *levelVar, const char *appendVar, const char *fileVar);
void loggingShutdown(void);
int loggingVPrintf(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
// 0 after copying the text of errnum into buf; 1 when it does not fit.
int GetErrnoMessage(int errnum, char *buf, unsigned int len);
// Keystream generator; set up at the first start, never applied to log text.
void simpleEncryptionInit(void);
void simpleEncryptionProgressSeed(uint64_t n);
void simpleEncryptionEncode(unsigned char *bytes, uint64_t n);
void simpleEncryptionDecode(unsigned char *bytes, uint64_t n);

#ifdef __cplusplus
}
#endif
