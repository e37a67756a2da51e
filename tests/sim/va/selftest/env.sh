# Sourced by the driver's shell tests (inside `qzsim run`): how a client reaches the driver.
# libva opens the board's render node, the DRM device names itself "krt410d" and libva loads
# krt410d_drv_video.so from QZSIM_VA_DRIVERS_PATH (set by CMake).
export LIBVA_DRIVERS_PATH=$QZSIM_VA_DRIVERS_PATH
export LIBVA_MESSAGING_LEVEL=1
node=${QZSIM_VA_NODE:-/dev/dri/renderD128}
# QZSIM_VA_PRELOAD: the sanitizer runtime, which an unsanitized client needs before a sanitized driver.
with_driver() { LD_PRELOAD="${QZSIM_VA_PRELOAD:-}${LD_PRELOAD:+ $LD_PRELOAD}" "$@"; }
fail() { echo "FAIL: $*"; exit 1; }
