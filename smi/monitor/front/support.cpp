// The monitor's support test; no board of this family is supported by the monitoring engine.
#include "smi_options.h"

extern "C" int smiDeviceIsSupported(void *)
{
    return 0;
}
