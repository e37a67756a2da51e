# Sourced by the driver's shell tests: how a client reaches the simulated driver.
# QZSIM_VA_DRIVERS_PATH and QZSIM_VA_PRELOAD come from CMake.
export LIBVA_DRIVERS_PATH=$QZSIM_VA_DRIVERS_PATH
export LIBVA_DRIVER_NAME=krt410d
export LIBVA_MESSAGING_LEVEL=1
# The device node libva opens; any descriptor passes once the preload accepts it as a render node.
node=${QZSIM_VA_NODE:-/dev/null}
with_driver() { LD_PRELOAD="${QZSIM_VA_PRELOAD:-}${LD_PRELOAD:+ $LD_PRELOAD}" "$@"; }
fail() { echo "FAIL: $*"; exit 1; }
