// The texts shown for the library's return codes.
#pragma once

#include <cstdint>

#include "qzml.h"

// nullptr for a code outside the table
const char *returnCodeString(uint32_t code);
const char *errorStringLong(uint32_t code);
// returnCodeString, or "Unknown Error" where it has no text
const char *codeText(uint32_t code);
