// The vgpu sub-command of qz-smi: shows and changes the vGPUs of boards in vGPU host mode.
#pragma once

// argv[0] is "vgpu". Returns after the help, the accounted-apps form and the end of a display
// or monitor loop; every other end goes through quit.
void qzsmiVgpu(int argc, char **argv);
