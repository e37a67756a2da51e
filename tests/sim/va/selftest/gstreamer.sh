#!/bin/bash
# GStreamer's VA-API encoders, a client no one here wrote, encode test frames through the driver:
# the H.264 stream decodes by ffmpeg exactly to the NV12 input, the HEVC stream to the right
# number of frames of the right size. GStreamer takes a driver outside its own list only with
# GST_VAAPI_ALL_DRIVERS=1, as on a board.
set -u
. "$(dirname "$0")/env.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export GST_VAAPI_ALL_DRIVERS=1 GST_REGISTRY=$work/registry.bin
width=320 height=240 frames=6
caps="video/x-raw,format=NV12,width=$width,height=$height,framerate=30/1"
for codec in h264 h265; do
    with_driver gst-launch-1.0 -q videotestsrc num-buffers=$frames pattern=ball ! "$caps" ! tee name=t \
        t. ! queue ! filesink location=source.nv12 \
        t. ! queue ! vaapi${codec}enc ! ${codec}parse ! filesink location=out.$codec 2>gst.log \
        || { cat gst.log; fail "$codec pipeline"; }
    [ -s out.$codec ] || fail "empty $codec stream"
    ffmpeg -nostdin -loglevel error -xerror -i out.$codec -f rawvideo -pix_fmt nv12 decoded.nv12 \
        || fail "decode the $codec stream with -xerror"
    [ "$(stat -c %s source.nv12)" -eq $((width * height * 3 / 2 * frames)) ] || fail "source frames"
    case $codec in
    h264) cmp source.nv12 decoded.nv12 || fail "decoded H.264 frames differ from the source" ;;
    h265)
        got=$(ffprobe -v error -count_frames -select_streams v:0 \
            -show_entries stream=width,height,nb_read_frames -of csv=p=0 out.$codec)
        [ "$got" = "$width,$height,$frames" ] || fail "HEVC stream has $got, not $width,$height,$frames" ;;
    esac
    rm -f source.nv12 decoded.nv12
done
echo "gstreamer self-test passed"
