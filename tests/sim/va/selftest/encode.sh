#!/bin/bash
# ffmpeg encodes a test pattern through the driver, its own decoder decodes the stream with -xerror,
# and the frames, the headers, the picture types and the leak report are checked.
#   encode.sh CASE     (cases in the table below)
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
case_name=$1

# name | pattern | size | frames | encoder options | driver knobs | picture types (display order) | check
# Patterns: "moving" (test source; each frame changes in part, so P pictures skip some blocks) and
# "flat" (luma constant per 32x32 block with steps of 120, grey chroma; the left column toggles).
# Checks: "exact" (decoded = source), "blocks" (near the source's block means, HEVC on detailed content).
cases='
h264-cb          | moving | 64x48 | 5 | -c:v h264_vaapi -profile:v constrained_baseline   |                     | IPPPP   | exact
h264-main-b      | moving | 64x48 | 7 | -c:v h264_vaapi -profile:v main -bf 2              |                     | IBBPBBP | exact
h264-high-b      | moving | 64x48 | 7 | -c:v h264_vaapi -profile:v high -bf 2              |                     | IBBPBBP | exact
h264-cb-odd      | moving | 50x30 | 3 | -c:v h264_vaapi -profile:v constrained_baseline   |                     | IPP     | exact
h264-cb-slices   | moving | 64x48 | 3 | -c:v h264_vaapi -profile:v constrained_baseline -slices 2 |              | IPP     | exact
h264-cb-own-sh   | moving | 64x48 | 4 | -c:v h264_vaapi -profile:v constrained_baseline   | QZSIM_VA_PACKED=9   | IPPP    | exact
h264-high-own-sh | moving | 64x48 | 4 | -c:v h264_vaapi -profile:v high -bf 1              | QZSIM_VA_PACKED=9   | IBPP    | exact
h264-segments    | moving | 64x48 | 3 | -c:v h264_vaapi -profile:v high                    | QZSIM_VA_SEGMENTS=5 | IBP     | exact
h264-cb-qp40     | moving | 64x48 | 3 | -c:v h264_vaapi -profile:v constrained_baseline -qp 40 |                 | IPP     | exact
h264-cbr         | moving | 64x48 | 3 | -c:v h264_vaapi -profile:v high -bf 0 -b:v 400k -maxrate 400k |          | IPP     | exact
h264-roi         | moving | 64x48 | 2 | -c:v h264_vaapi -profile:v main -bf 0 -roi 0:0:32:16:-0.2 |              | IP      | exact
h264-delayed     | moving | 64x48 | 7 | -c:v h264_vaapi -profile:v main -bf 2 -async_depth 4 | QZSIM_VA_SYNC_DELAY_US=3000 | IBBPBBP | exact
hevc-flat        | flat   | 96x64 | 4 | -c:v hevc_vaapi -bf 1                              |                     | IBPP    | exact
hevc-moving      | moving | 64x48 | 5 | -c:v hevc_vaapi -bf 2                              |                     | IBBPP   | blocks
hevc-odd         | moving | 50x30 | 3 | -c:v hevc_vaapi -bf 0                              |                     | IPP     | blocks
hevc-slices      | flat   | 96x64 | 3 | -c:v hevc_vaapi -bf 0 -slices 2                    | QZSIM_VA_SEGMENTS=3 | IPP     | exact
hevc-own-sh      | flat   | 96x64 | 6 | -c:v hevc_vaapi -bf 2 -slices 2                    | QZSIM_VA_PACKED=9   | IBBPBP  | exact
hevc-delayed     | flat   | 96x64 | 4 | -c:v hevc_vaapi -bf 1 -async_depth 4              | QZSIM_VA_SYNC_DELAY_US=3000 | IBPP | exact
hevc-main10      | flat   | 96x64 | 4 | -c:v hevc_vaapi -profile:v main10 -qp 12 -bf 1     |                     | IBPP    | exact
'
trim() { local v=$1; v=${v#"${v%%[! ]*}"}; echo "${v%"${v##*[! ]}"}"; }
found=
while IFS='|' read -r n pattern size frames options knobs types check; do
    [ "$(trim "$n")" = "$case_name" ] || continue
    found=1
    pattern=$(trim "$pattern") size=$(trim "$size") frames=$(trim "$frames") options=$(trim "$options")
    knobs=$(trim "$knobs") types=$(trim "$types") check=$(trim "$check")
    break
done <<<"$cases"
[ -n "$found" ] || fail "unknown case $case_name"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# "-roi X:Y:W:H:OFFSET" is no encoder option: it becomes an addroi filter before the upload.
filters=
case "$options" in
*-roi*)
    IFS=: read -r rx ry rw rh rq <<<"${options##*-roi }"
    filters="addroi=x=$rx:y=$ry:w=$rw:h=$rh:qoffset=$rq,"
    options=${options% -roi *} ;;
esac
case $pattern in
moving) pattern="testsrc2=size=$size:rate=10" ;;
flat) pattern="nullsrc=size=$size:rate=10,geq=lum='if(lt(X\,32)\,40+120*mod(N\,2)\,if(mod(floor(X/32)+floor(Y/32)\,2)\,160\,40))':cb=128:cr=128" ;;
esac
# 10-bit profiles upload P010 (at low QP: DC steps of 10-bit samples are coarser) and compare 10 bits.
upload=nv12 raw=yuv420p
case "$options" in *main10*) upload=p010 raw=yuv420p10le ;; esac
ffmpeg -nostdin -loglevel error -f lavfi -i "$pattern" -frames:v "$frames" -vf format=$upload \
    -f rawvideo -pix_fmt $raw source.yuv || fail "source frames"
stream=out.$(case "$options" in *hevc*) echo hevc;; *) echo h264;; esac)
env $knobs QZSIM_VA_TRACE=$work/trace QZSIM_VA_REPORT=$work/report \
    bash -c '. "$0"; with_driver ffmpeg -nostdin -loglevel error -vaapi_device "$1" -f lavfi -i "$2" \
             -frames:v "$3" -vf format=$6,$7hwupload $4 "$5"' \
    "$here/env.sh" "$node" "$pattern" "$frames" "$options" "$stream" "$upload" "$filters" 2>encode.log \
    || { cat encode.log; fail "encode"; }
[ -s "$stream" ] || fail "empty stream"
ffmpeg -nostdin -loglevel error -xerror -i "$stream" -f rawvideo -pix_fmt $raw decoded.yuv \
    || fail "decode with -xerror"
case $check in
exact) cmp source.yuv decoded.yuv || fail "decoded frames differ from the source" ;;
blocks)
    # Within 2 of the block mean inside blocks; near block edges the DC edge filter and deblocking
    # move samples by up to 16.
    coded=$(sed -n 's/.*VAEncSequenceParameterBufferType.*"width":\([0-9]*\),"height":\([0-9]*\).*/\1 \2/p' trace | head -1)
    [ -n "$coded" ] || fail "no sequence parameters in the trace"
    "$QZSIM_VA_YUV_BLOCKS" source.yuv decoded.yuv ${size%x*} ${size#*x} $coded 2 16 || fail "decoded frames off the block means" ;;
esac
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
[ -n "$filters" ] && { grep -q '"roi":{"num_roi":1,.*"regions":\[\[0,0,32,16,-10\]\]' trace || fail "no ROI in the trace"; }
case "$options" in
*"-maxrate 400k"*) # the trace shows the rate-control mode, the bit rate and the frame rate
    grep -q '"call":"vaCreateConfig".*"VAConfigAttribRateControl":"0x2"' trace || fail "no CBR config"
    grep -q '"rc":{"bits_per_second":400000' trace || fail "no rate-control parameters"
    grep -q '"fps_num":10,"fps_den":1' trace || fail "no frame rate" ;;
*"-slices 2"*) grep -q '"call":"slice".*"first_\(mb\|ctu\)":[1-9]' trace || fail "one slice per picture" ;;
esac
# Unchanged macroblocks are skipped, except above the QP where deblocking would alter them.
case "$options" in
*"-qp 40"*) grep -q '"skipped":[1-9]' trace && fail "skipped macroblocks at QP 40" ;;
*constrained_baseline*|*hevc*) grep -q '"type":[01],.*"skipped":[1-9]' trace || fail "nothing skipped" ;;
esac
echo "encode $case_name passed"
