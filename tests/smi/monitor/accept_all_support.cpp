// Linked into a driver in place of the tool's support test, so the daemon gets past the device
// selection and runs its engine on the simulated boards.
#include "smi_options.h"

extern "C" int smiDeviceIsSupported(void *)
{
    return 1;
}
