#!/usr/bin/env bash
# Frames per second and CPU time per frame of qzfbc_test capturing and encoding one 1920x1080
# output of the simulated card (H.264 and HEVC) and encoding preloaded raw NV12 frames, beside
# ffmpeg's kmsgrab-to-VA pipeline (grab, download, convert, upload, encode) through the same
# simulated device and VA driver, in one run. Needs root (the simulation), Xvfb and a build in
# build/.
#   bash bench/qzfbc_test.sh [frames]
set -euo pipefail
cd "$(dirname "$0")/.."
frames=${1:-120}
exec build/bin/qzsim run -- bash -c '
set -euo pipefail
frames=$1 bin=$2
export LIBVA_DRIVERS_PATH=$3 LIBVA_MESSAGING_LEVEL=0 QZFBC_PATH=$bin/libqzfbc.so
s=$QZSIM_STATE
# An X server whose one output matches the card'\''s 1920x1080 output, for the output list.
. tests/qzfbc_test/xvfb.sh
start_xvfb 1920 1080 "$s/x"
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 30 -pix_fmt nv12 \
    -f rawvideo "$s/frames.nv12"
cpu() { awk "{print \$14 + \$15 + \$16 + \$17}" /proc/$$/stat; }
run() { # name, command...
    local name=$1; shift
    local t0 c0 t1 c1
    t0=$(date +%s%N); c0=$(cpu)
    "$@" >"$s/run.log" 2>&1 || { tail -5 "$s/run.log"; echo "$name failed" >&2; exit 1; }
    t1=$(date +%s%N); c1=$(cpu)
    awk -v n="$name" -v f="$frames" -v ns=$((t1 - t0)) -v cpu=$((c1 - c0)) -v hz="$(getconf CLK_TCK)" \
        "BEGIN { printf \"%-34s %8.1f fps %9.2f ms CPU/frame\n\", n, f / (ns / 1e9), cpu / hz * 1000 / f }"
}
fbc=("$bin/qzfbc_test" --frames "$frames" --fps 0 --print-interval 0 --screen 0)
kms=(ffmpeg -nostdin -loglevel error -device /dev/dri/card0 -f kmsgrab -framerate 1000 -i -
     -vaapi_device /dev/dri/renderD128 -vf hwdownload,format=bgr0,format=nv12,hwupload -frames:v "$frames")
run "qzfbc_test capture h264"          "${fbc[@]}" --cap-type 2 --output "$s/q.h264"
run "ffmpeg kmsgrab h264_vaapi"        "${kms[@]}" -c:v h264_vaapi -f h264 -y "$s/k.h264"
run "qzfbc_test capture hevc"          "${fbc[@]}" --cap-type 2 --codec 1 --output "$s/q.hevc"
run "ffmpeg kmsgrab hevc_vaapi"        "${kms[@]}" -c:v hevc_vaapi -f hevc -y "$s/k.hevc"
run "qzfbc_test raw nv12 h264"         "${fbc[@]}" --input "$s/frames.nv12" --memory-input 1 --width 1920 \
                                       --height 1080 --format 1 --output "$s/r.h264"
run "ffmpeg rawvideo h264_vaapi"       ffmpeg -nostdin -loglevel error -vaapi_device /dev/dri/renderD128 \
                                       -stream_loop -1 -f rawvideo -pix_fmt nv12 -s 1920x1080 -i "$s/frames.nv12" \
                                       -vf hwupload -frames:v "$frames" -c:v h264_vaapi -f h264 -y "$s/f.h264"
' bench "$frames" "$PWD/build/bin" "$PWD/build/lib/dri"
