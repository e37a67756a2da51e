// The GPU list of -L and the changes of -r and -vm, printed straight to stdout.
#pragma once

#include "qzml.h"

int listGpus();
// busIds run parallel to the handles; an entry is null when the device's PCI info was unreadable
int resetGpus(qzmlDevice_t *handles, char **busIds);
int setVirtualizationMode(int mode, qzmlDevice_t device, const char *busId);
int setSchedulerMode(int mode, qzmlDevice_t device, const char *busId);
int setSchedulerInterval(int interval, qzmlDevice_t device, const char *busId);
