#!/usr/bin/env bash
# Capture plus encode of the simulated 1920x1080 desktop through libqzfbc (H.264 and HEVC) beside
# the pipeline users build instead (ffmpeg's kmsgrab, hwmap, scale_vaapi and h264_vaapi or
# hevc_vaapi), through the same simulated device and VA driver in one run: frames per second, CPU
# time per frame, and of it the share spent inside the VA calls (libva and the driver, measured by
# a preloaded counter), so that what is left is the client's own cost. The library's figures are
# those of its frame loop; ffmpeg's are of its whole run (its set-up included). Needs root (the
# simulation) and a build in build/ (QZ_BIN=DIR for another build's bin/).
#   bash bench/encode.sh [frames]
set -euo pipefail
cd "$(dirname "$0")/.."
frames=${1:-60}
bin=${QZ_BIN:-build/bin}
build=$(cd "$bin/.." && pwd)
exec "$bin/qzsim" run -- bash -c '
set -euo pipefail
frames=$1 bin=$2 build=$3
export LIBVA_DRIVERS_PATH=$build/lib/dri LIBVA_MESSAGING_LEVEL=0
timing=$QZSIM_STATE/va_timing
preload="$LD_PRELOAD $bin/libqzva_timing.so"
hz=$(getconf CLK_TCK)
printf "%-34s %8s %12s %12s %12s\n" "1920x1080, $frames frames" "fps" "CPU ms/fr" "VA ms/fr" "own ms/fr"
line() { # name, frames, wall ns, cpu ns, va ns
    local va=${5:-$(awk "{ s += \$2 } END { print s + 0 }" "$timing")}
    awk -v n="$1" -v f="$2" -v w="$3" -v c="$4" -v v="$va" \
        "BEGIN { printf \"%-34s %8.1f %12.2f %12.2f %12.2f\n\", n, f / (w / 1e9), c / 1e6 / f, v / 1e6 / f, (c - v) / 1e6 / f }"
}
library() { # codec
    : > "$timing"
    local out; out=$(QZVA_TIMING_FILE=$timing LD_PRELOAD=$preload "$bin/encode_bench" "$1" "$frames")
    set -- "$1" $out
    line "library $1 (grab + encode)" "$3" "$5" "$7" "$9"
}
pipeline() { # encoder, format
    : > "$timing"
    local t0 c0 t1 c1
    t0=$(date +%s%N); c0=$(awk "{print \$16 + \$17}" /proc/$$/stat)
    QZVA_TIMING_FILE=$timing LD_PRELOAD=$preload ffmpeg -nostdin -loglevel error \
        -device /dev/dri/card0 -f kmsgrab -framerate 1000 -i - -frames:v "$frames" \
        -vf "hwmap=derive_device=vaapi,scale_vaapi=w=1920:h=1080:format=nv12" -c:v "$1" -bf 0 -f "$2" -y /dev/null
    t1=$(date +%s%N); c1=$(awk "{print \$16 + \$17}" /proc/$$/stat)
    line "ffmpeg kmsgrab..$1" "$frames" $((t1 - t0)) $(((c1 - c0) * 1000000000 / hz))
}
library h264
pipeline h264_vaapi h264
library hevc
pipeline hevc_vaapi hevc
' bench "$frames" "$bin" "$build"
