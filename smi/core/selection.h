// Device selection of -i/--id=.
#pragma once

#include <cstdint>

#include "qzml.h"

int deviceMatchesId(uint32_t index, const char *id, int *match, const char **error);
// Ends the program through quit() when the id cannot be compared.
int deviceMatchesIdOrQuit(qzmlDevice_t device, const char *id);
// Null-terminated handles of the selected devices in index order; ends the program through
// quit() when none is selected or the list cannot be built.
void getDeviceList(const char *idList, unsigned int *count, qzmlDevice_t **handles);
