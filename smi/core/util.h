// Number checks of option values, time texts and sleeping.
#pragma once

#include <cstddef>
#include <cstdint>

int isIntegerString(const char *text);
int isUnsignedString(const char *text);
int isInt32String(const char *text);
int isUint32String(const char *text);
void uintToString(uint32_t value, char *buffer, size_t size);
const char *currentTimeString();
const char *localTimestampString();
void timeNowUsec(uint64_t *usec);
// Returns early on a signal; negative values do not sleep.
void sleepMs(int ms);
