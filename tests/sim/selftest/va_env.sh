#!/bin/bash
# qzsim run points libva at the simulated VA driver when the description has a DRM device and
# the caller chose no driver, so vainfo finds it as on a board; a caller's choice is kept, and a
# description without a DRM device adds nothing.
# Runs on the host (as root): va_env.sh <qzsim> <drivers dir> <board with drm> <board without>
set -u
qzsim=$1 drivers=$2 drm=$3 plain=$4
. "$(dirname "$0")/check.sh"
show='echo "${LIBVA_DRIVERS_PATH-unset} ${LIBVA_DRIVER_NAME-unset}"'
bare() { env -u LIBVA_DRIVERS_PATH -u LIBVA_DRIVER_NAME "$@"; }

check "with a DRM device" "$drivers krt410d" "$(bare "$qzsim" run "$drm" -- sh -c "$show")"
check "the caller's driver name" "unset mine" "$(bare LIBVA_DRIVER_NAME=mine "$qzsim" run "$drm" -- sh -c "$show")"
check "the caller's driver path" "/opt/va unset" \
    "$(bare LIBVA_DRIVERS_PATH=/opt/va "$qzsim" run "$drm" -- sh -c "$show")"
check "without a DRM device" "unset unset" "$(bare "$qzsim" run "$plain" -- sh -c "$show")"
# QZSIM_VA_PRELOAD: the sanitizer runtime, which an unsanitized client needs before a sanitized driver.
profiles=$(bare "$qzsim" run "$drm" -- sh -c \
    'LD_PRELOAD="${QZSIM_VA_PRELOAD:-}${LD_PRELOAD:+ $LD_PRELOAD}" vainfo 2>/dev/null' | grep -c 'VAEntrypointEncSlice')
check "vainfo finds the driver" "5" "$profiles"
finish va_env
