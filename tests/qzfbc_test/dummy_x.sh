# Sourced by the capture demo and benchmark: dummy_x WIDTH HEIGHT DIR starts Xorg with the dummy
# video driver, its output DUMMY0 lit at WIDTH x HEIGHT (the shell form of the tests' X harness,
# tests/sim/x11), and exports DISPLAY. The server ends with the simulation run.
dummy_x() {
    local w=$1 h=$2 dir=$3
    mkdir -p "$dir/conf.d"
    cat >"$dir/xorg.conf" <<'CONF'
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Extensions"
  Option "DRI2" "Disable"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 8192 4096
  EndSubSection
EndSection
CONF
    env -u LD_PRELOAD Xorg -config "$dir/xorg.conf" -configdir "$dir/conf.d" -logfile "$dir/xorg.log" \
        -novtswitch -keeptty -displayfd 3 -nolisten tcp -noreset 3>"$dir/display" </dev/null >/dev/null 2>&1 &
    local i
    for i in $(seq 200); do [ -s "$dir/display" ] && break; sleep 0.05; done
    [ -s "$dir/display" ] || { echo "the X server did not start (log: $dir/xorg.log)" >&2; return 1; }
    export DISPLAY=:$(head -1 "$dir/display")
    local ht=$((w + 160)) vt=$((h + 30)) mode=qz${w}x$h
    xrandr --newmode "$mode" "$(awk -v a=$ht -v b=$vt 'BEGIN { printf "%.3f", a * b * 60 / 1e6 }')" \
        "$w" $((w + 48)) $((w + 80)) $ht "$h" $((h + 3)) $((h + 8)) $vt +hsync -vsync &&
        xrandr --addmode DUMMY0 "$mode" && xrandr --output DUMMY0 --mode "$mode" --pos 0x0 ||
        { echo "xrandr could not light DUMMY0 at ${w}x$h" >&2; return 1; }
}
