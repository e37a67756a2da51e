// Device selection of -i/--id= and the texts of library return codes.
#pragma once

#include <cstdint>

#include "qzml.h"

// nullptr for a code outside the table
const char *returnCodeString(uint32_t code);
const char *errorStringLong(uint32_t code);
// returnCodeString, or "Unknown Error" where it has no text
const char *codeText(uint32_t code);

int deviceMatchesId(uint32_t index, const char *id, int *match, const char **error);
// Ends the program through quit() when the id cannot be compared.
int deviceMatchesIdOrQuit(qzmlDevice_t device, const char *id);
// Null-terminated handles of the selected devices in index order; ends the program through
// quit() when none is selected or the list cannot be built.
void getDeviceList(const char *idList, unsigned int *count, qzmlDevice_t **handles);
