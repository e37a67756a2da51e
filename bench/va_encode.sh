#!/usr/bin/env bash
# Frames per second and CPU time per 1920x1080 frame of ffmpeg encoding through the simulated VA
# driver (H.264 CAVLC and CABAC, HEVC), beside ffmpeg's rawvideo copy of the same frames: the
# platform's own cost, for later encode benchmarks to subtract. Then the library's path: the
# desktop's RGB framebuffer imported as a DMA-BUF (tiled on the default card, linear on the capture
# benchmark's) and converted by the driver, as CPU time inside the VA calls per frame. Needs root
# (the simulation) and a build in build/.
#   bash bench/va_encode.sh [frames]
set -euo pipefail
cd "$(dirname "$0")/.."
frames=${1:-60}
# The library encoding imported desktop frames, per codec: VA CPU time per frame (bench/va_timing).
imports=$(cat <<'EOF'
imported() { # name, codec
    local timing=$QZSIM_STATE/va_timing out
    : > "$timing"
    out=$(QZVA_TIMING_FILE=$timing LD_PRELOAD="$LD_PRELOAD $PWD/build/bin/libqzva_timing.so" \
        build/bin/encode_bench "$2" "$frames")
    set -- "$1" $out
    awk -v n="$1" -v f="$3" -v w="$5" -v v="$9" \
        "BEGIN { printf \"%-22s %8.1f fps %9.2f ms VA CPU/frame\n\", n, f / (w / 1e9), v / 1e6 / f }"
}
EOF
)
build/bin/qzsim run -- bash -c '
set -euo pipefail
frames=$1
export LIBVA_DRIVERS_PATH=$2 LIBVA_MESSAGING_LEVEL=0
raw=$QZSIM_STATE/frames.nv12
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v "$frames" \
    -pix_fmt nv12 -f rawvideo "$raw"
input=(-f rawvideo -pix_fmt nv12 -s 1920x1080 -r 30 -i "$raw")
echo "$frames frames of 1920x1080 NV12 (testsrc2), each encoder beside the rawvideo copy of the same frames"
run() { # name, ffmpeg output options...
    local name=$1; shift
    local t0 c0 t1 c1
    t0=$(date +%s%N); c0=$(awk "{print \$14 + \$15 + \$16 + \$17}" /proc/$$/stat)
    ffmpeg -nostdin -loglevel error -vaapi_device /dev/dri/renderD128 "${input[@]}" "$@"
    t1=$(date +%s%N); c1=$(awk "{print \$14 + \$15 + \$16 + \$17}" /proc/$$/stat)
    local ticks; ticks=$(getconf CLK_TCK)
    awk -v n="$name" -v f="$frames" -v ns=$((t1 - t0)) -v cpu=$((c1 - c0)) -v hz="$ticks" \
        "BEGIN { printf \"%-22s %8.1f fps %9.2f ms CPU/frame\n\", n, f / (ns / 1e9), cpu / hz * 1000 / f }"
}
run "rawvideo copy"        -c:v rawvideo -f null -
run "h264 CAVLC (cb)"      -vf hwupload -c:v h264_vaapi -profile:v constrained_baseline -f h264 -y /dev/null
run "h264 CABAC (high)"    -vf hwupload -c:v h264_vaapi -profile:v high -f h264 -y /dev/null
run "hevc"                 -vf hwupload -c:v hevc_vaapi -f hevc -y /dev/null
'"$imports"'
imported "h264 RGB tiled import" h264
imported "hevc RGB tiled import" hevc
' bench "$frames" "$PWD/build/lib/dri"
exec build/bin/qzsim run bench/capture_grab.board -- bash -c '
set -euo pipefail
frames=$1
export LIBVA_DRIVERS_PATH=$2 LIBVA_MESSAGING_LEVEL=0
'"$imports"'
imported "h264 RGB linear import" h264
imported "hevc RGB linear import" hevc
' bench "$frames" "$PWD/build/lib/dri"
