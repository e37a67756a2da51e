#!/bin/bash
# ffmpeg encodes a test pattern through the driver, its own decoder decodes the stream with -xerror,
# and the frames, the headers, the picture types and the leak report are checked.
#   encode.sh CASE     (cases in the table below)
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
case_name=$1

# name | size | frames | encoder options | driver knobs | picture types in display order | exact
cases='
h264-cb         | 64x48 | 5 | -c:v h264_vaapi -profile:v constrained_baseline        |                   | IPPPP   | yes
h264-main-b     | 64x48 | 7 | -c:v h264_vaapi -profile:v main -bf 2                   |                   | IBBPBBP | yes
h264-high-b     | 64x48 | 7 | -c:v h264_vaapi -profile:v high -bf 2                   |                   | IBBPBBP | yes
h264-cb-odd     | 50x30 | 3 | -c:v h264_vaapi -profile:v constrained_baseline        |                   | IPP     | yes
h264-cb-slices  | 64x48 | 3 | -c:v h264_vaapi -profile:v constrained_baseline -slices 2 |                | IPP     | yes
h264-cb-own-sh  | 64x48 | 4 | -c:v h264_vaapi -profile:v constrained_baseline        | QZSIM_VA_PACKED=9 | IPPP    | yes
h264-high-own-sh| 64x48 | 4 | -c:v h264_vaapi -profile:v high -bf 1                   | QZSIM_VA_PACKED=9 | IBPP    | yes
h264-segments   | 64x48 | 3 | -c:v h264_vaapi -profile:v high                         | QZSIM_VA_SEGMENTS=5 | IBP   | yes
h264-cb-qp40    | 64x48 | 3 | -c:v h264_vaapi -profile:v constrained_baseline -qp 40 |                   | IPP     | yes
'
trim() { local v=$1; v=${v#"${v%%[! ]*}"}; echo "${v%"${v##*[! ]}"}"; }
found=
while IFS='|' read -r n size frames options knobs types exact; do
    [ "$(trim "$n")" = "$case_name" ] || continue
    found=1
    size=$(trim "$size") frames=$(trim "$frames") options=$(trim "$options")
    knobs=$(trim "$knobs") types=$(trim "$types") exact=$(trim "$exact")
    break
done <<<"$cases"
[ -n "$found" ] || fail "unknown case $case_name"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# A moving pattern: each frame differs from the last in part, so P pictures skip some macroblocks.
pattern="testsrc2=size=$size:rate=10"
ffmpeg -nostdin -loglevel error -f lavfi -i "$pattern" -frames:v "$frames" -vf format=nv12 \
    -f rawvideo -pix_fmt yuv420p source.yuv || fail "source frames"
stream=out.$(case "$options" in *hevc*) echo hevc;; *) echo h264;; esac)
env $knobs QZSIM_VA_TRACE=$work/trace QZSIM_VA_REPORT=$work/report \
    bash -c '. "$0"; with_driver ffmpeg -nostdin -loglevel error -vaapi_device "$1" -f lavfi -i "$2" \
             -frames:v "$3" -vf format=nv12,hwupload $4 "$5"' \
    "$here/env.sh" "$node" "$pattern" "$frames" "$options" "$stream" 2>encode.log \
    || { cat encode.log; fail "encode"; }
[ -s "$stream" ] || fail "empty stream"
ffmpeg -nostdin -loglevel error -xerror -i "$stream" -f rawvideo -pix_fmt yuv420p decoded.yuv \
    || fail "decode with -xerror"
if [ "$exact" = yes ]; then
    cmp source.yuv decoded.yuv || fail "decoded frames differ from the source"
fi
# Every header parses.
ffmpeg -nostdin -i "$stream" -c:v copy -bsf:v trace_headers -f null - >headers.log 2>&1 \
    || { tail -5 headers.log; fail "trace_headers"; }
grep -qi 'error\|invalid' headers.log && { grep -i 'error\|invalid' headers.log | head; fail "header errors"; }
slices=$(grep -c 'Slice \(Header\|Segment Header\)$' headers.log)
[ "$slices" -ge "$frames" ] || fail "only $slices slice headers for $frames frames"
got=$(ffprobe -loglevel error -show_frames -show_entries frame=pict_type -of default=nw=1 "$stream" |
      sed -n 's/^pict_type=//p' | tr -d '\n')
[ "$got" = "$types" ] || fail "picture types $got, expected $types"
[ -e report ] && [ ! -s report ] || { cat report 2>/dev/null; fail "leak report not empty"; }
case "$knobs" in
*QZSIM_VA_PACKED=9*) grep -q '"header":"driver"' trace && ! grep -q '"header":"packed"' trace \
                         || fail "driver did not write its own slice headers" ;;
*QZSIM_VA_SEGMENTS=5*) grep -q '"segments":5' trace || fail "coded buffer not split" ;;
*) grep -q '"header":"packed"' trace || fail "packed slice headers not used" ;;
esac
# Unchanged macroblocks are skipped, except above the QP where deblocking would alter them.
case "$options" in
*"-qp 40"*) grep -q '"skipped":[1-9]' trace && fail "skipped macroblocks at QP 40" ;;
*constrained_baseline*) grep -q '"type":0,.*"skipped":[1-9]' trace || fail "no P_Skip macroblocks" ;;
esac
echo "encode $case_name passed"
