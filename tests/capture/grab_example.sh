#!/bin/sh
# The README's capture example inside `qzsim run`: Xvfb shows a message window, the card scans
# the X screen out, the C client grabs it; the frame holds what the X screen holds.
# usage: grab_example.sh EXAMPLE LIBRARY
set -eu
example=$1 library=$2
x=$QZSIM_STATE/x
mkdir -p "$x"
# White pixels of a file of `$2`-byte pixels.
white() { od -An -v -tx1 -w"$2" "$1" | grep -c "$3" || true; }
shown() { tail -c +3233 "$x/Xvfb_screen0" 2>/dev/null | white /dev/stdin 4 'ff ff ff 00'; }
# The server picks a display number and writes it to descriptor 3. It is ours once the window
# drawn on that display shows in our screen file (the XWD pixels after its 3232-byte header);
# a server that lost a race for the number is left behind and another is started.
for attempt in 1 2 3 4 5; do
    rm -f "$x/display" "$x/Xvfb_screen0"
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -fbdir "$x" -nolisten tcp 3>"$x/display" >/dev/null 2>&1 &
    server=$!
    for i in $(seq 200); do [ -s "$x/display" ] && break; sleep 0.05; done
    export DISPLAY=:$(cat "$x/display")
    xmessage -geometry +600+400 "captured by libqzfbc" 2>/dev/null &
    message=$!
    for i in $(seq 100); do [ "$(shown)" -gt 0 ] && break 2; sleep 0.05; done
    kill "$message" "$server" 2>/dev/null || true
done
echo "desktop=desktop:$x/Xvfb_screen0" > "$QZSIM_STATE/drm/control"
QZFBC_XORG_UTILS=1 "$example" "$QZSIM_STATE/frame.ppm" "$library"
size=$(stat -c %s "$QZSIM_STATE/frame.ppm")
[ "$size" -eq $((17 + 1920 * 1080 * 3)) ] || { echo "frame of $size bytes"; exit 1; }
on_screen=$(shown)
in_frame=$(tail -c +18 "$QZSIM_STATE/frame.ppm" | white /dev/stdin 3 'ff ff ff')
echo "white pixels: $on_screen on the X screen, $in_frame in the frame"
[ "$on_screen" -gt 0 ] && [ "$on_screen" -eq "$in_frame" ]
