#!/bin/sh
# The README's capture example inside `qzsim run`: Xvfb shows a message window, the card scans
# the X screen out, the C client grabs it; the frame holds what the X screen holds.
# usage: grab_example.sh EXAMPLE LIBRARY
set -eu
example=$1 library=$2
x=$QZSIM_STATE/x
mkdir -p "$x"
# The server picks a display number free on the machine and writes it to descriptor 3.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -fbdir "$x" -nolisten tcp 3>"$x/display" >/dev/null 2>&1 &
for i in $(seq 200); do [ -s "$x/display" ] && break; sleep 0.05; done
n=$(cat "$x/display")
export DISPLAY=:$n
xmessage -geometry +600+400 "captured by libqzfbc" 2>/dev/null &
# The screen as the card shows it: the XWD pixels after its 3232-byte header.
white() { od -An -v -tx1 -w"$2" "$1" | grep -c "$3" || true; }
for i in $(seq 200); do [ "$(tail -c +3233 "$x/Xvfb_screen0" | white /dev/stdin 4 'ff ff ff 00')" -gt 0 ] && break; sleep 0.05; done
echo "desktop=desktop:$x/Xvfb_screen0" > "$QZSIM_STATE/drm/control"
QZFBC_XORG_UTILS=1 "$example" "$QZSIM_STATE/frame.ppm" "$library"
size=$(stat -c %s "$QZSIM_STATE/frame.ppm")
[ "$size" -eq $((17 + 1920 * 1080 * 3)) ] || { echo "frame of $size bytes"; exit 1; }
on_screen=$(tail -c +3233 "$x/Xvfb_screen0" | white /dev/stdin 4 'ff ff ff 00')
in_frame=$(tail -c +18 "$QZSIM_STATE/frame.ppm" | white /dev/stdin 3 'ff ff ff')
echo "white pixels: $on_screen on the X screen, $in_frame in the frame"
[ "$on_screen" -gt 0 ] && [ "$on_screen" -eq "$in_frame" ]
