#!/bin/bash
# The pipeline users build instead of the library: ffmpeg grabs the simulated desktop (a tiled
# 1920x1080 framebuffer showing the device's pattern) with kmsgrab, maps the frames into VA
# surfaces, halves them with scale_vaapi and encodes them, all through the device and the driver.
#   pipeline.sh ENCODER    (h264_vaapi or hevc_vaapi)
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
encoder=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
frames=3
format=$(case $encoder in hevc*) echo hevc;; *) echo h264;; esac)
QZSIM_VA_TRACE=$work/trace QZSIM_VA_REPORT=$work/report with_driver ffmpeg -nostdin -loglevel error \
    -device /dev/dri/card0 -f kmsgrab -framerate 10 -i - -frames:v $frames \
    -vf 'hwmap=derive_device=vaapi,scale_vaapi=w=960:h=540:format=nv12' -c:v "$encoder" -bf 0 -f "$format" out.bin \
    2>encode.log || { cat encode.log; fail "pipeline"; }
grep -q '"tiled":1' trace || fail "the desktop was not imported as a tiled buffer"
grep -q '"call":"vaQueryVideoProcPipelineCaps".*"SUCCESS"' trace || fail "no pipeline query"
[ ! -s report ] || { cat report; fail "leak report not empty"; }

size=$(ffprobe -v error -f "$format" -select_streams v:0 -show_entries stream=width,height -of csv=p=0 out.bin)
[ "$size" = "960,540" ] || fail "coded size $size"
ffmpeg -nostdin -loglevel error -xerror -f "$format" -i out.bin -f rawvideo -pix_fmt yuv420p decoded.yuv \
    || fail "decode with -xerror"
[ "$(stat -c %s decoded.yuv)" -eq $((960 * 540 * 3 / 2 * frames)) ] || fail "decoded frame count"
# Nearest sample of a 2:1 scale picks the odd pixels of the pattern (B = x, G = y, R = the high bits).
ffmpeg -nostdin -loglevel error -f lavfi -i "nullsrc=size=960x540:rate=10,format=gbrp,geq=r='floor((2*X+1)/256)+16*floor((2*Y+1)/256)':g='mod(2*Y+1,256)':b='mod(2*X+1,256)'" \
    -frames:v $frames -f rawvideo -pix_fmt yuv420p expected.yuv || fail "expected frames"
psnr=$(ffmpeg -nostdin -loglevel info -f rawvideo -pix_fmt yuv420p -s 960x540 -i decoded.yuv \
    -f rawvideo -pix_fmt yuv420p -s 960x540 -i expected.yuv -lavfi psnr -f null - 2>&1 |
    sed -n 's/.*PSNR.* average:\([0-9.inf]*\).*/\1/p')
echo "PSNR against the scaled desktop: $psnr dB"
# The conversions differ in rounding only (HEVC adds its block approximation); a wrong detile,
# region or scale falls far below.
min=$(case $format in hevc) echo 20;; *) echo 35;; esac)
awk -v p="$psnr" -v m="$min" 'BEGIN { exit !(p == "inf" || p + 0 >= m) }' || fail "PSNR $psnr below $min"
echo PASS
