/*
 * Passes printf-style messages to syslog with the caller's priority unchanged.
 */
#include "qzfbc_log.h"

#include <cstdarg>

void qzfbc_log(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
}
