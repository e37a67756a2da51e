// Number checks of option values, time texts and sleeping.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <sys/time.h>

#include "util.h"
#include "qzml.h"
#include "report_writer.h"
#include "zkos.h"

// Base 0 lets strtol read "0x1F" as 31 and "010" as 8. Leading blanks pass, trailing text as in
// "12a" does not.
int isIntegerString(const char *text)
{
    if (!text || !*text)
        return 0;
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 0);
    if (end == text || *end != '\0')
        return 0;
    // LONG_MAX is also a valid value, so the limit alone does not prove an overflow; errno,
    // cleared above, tells the two apart.
    return !((v == LONG_MIN || v == LONG_MAX) && errno == ERANGE);
}

int isUnsignedString(const char *text)
{
    if (!text || !*text)
        return 0;
    // strtoul negates a minus sign's value, so "-18446744073709551615" would read as 1.
    if (strchr(text, '-'))
        return 0;
    char *end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(text, &end, 0);
    if (end == text || *end != '\0')
        return 0;
    return !(v == ULONG_MAX && errno == ERANGE);
}

int isInt32String(const char *text)
{
    if (!isIntegerString(text))
        return 0;
    // Overflow of long is ruled out by now, so the text can be read again without checks.
    const long v = strtol(text, nullptr, 0);
    return v >= INT32_MIN && v <= INT32_MAX;
}

// Nothing calls this yet.
int isUint32String(const char *text)
{
    return isUnsignedString(text) && strtoul(text, nullptr, 0) <= 0xFFFFFFFFul;
}

// Leaves an empty text when the number does not fit: 1234 needs five bytes, so a size of 4 yields
// no digits rather than "123".
void uintToString(uint32_t value, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    if ((size_t)snprintf(buffer, size, "%u", value) >= size)
        buffer[0] = '\0';
}

const char *currentTimeString()
{
    const time_t now = time(nullptr);
    // The text lies in asctime's static buffer, which a later call overwrites; asctime ends it
    // with a newline.
    char *text = asctime(localtime(&now));
    if (char *nl = strchr(text, '\n'))
        *nl = '\0';
    return text;
}

const char *localTimestampString()
{
    // Shared between calls, so a caller that keeps the text must copy it.
    static char text[128];
    zkosLocalTime t{};
    zkosGetLocalTime(&t);
    snprintf(text, sizeof text, "%u/%02u/%02u %02u:%02u:%02u.%03u", t.year, t.month, t.day, t.hour, t.minute,
             t.second, t.millisecond);
    return text;
}

// Nothing calls this yet.
void timeNowUsec(uint64_t *usec)
{
    struct timeval tv{};
    gettimeofday(&tv, nullptr);
    *usec = (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
}

void sleepMs(int ms)
{
    if (ms < 0)
        return;
    // tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    const struct timespec span{ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&span, nullptr); // a signal cuts it short; the loop tests the flag next
}
