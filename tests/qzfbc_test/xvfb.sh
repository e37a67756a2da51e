# Sourced by the capture demo and benchmark: start_xvfb WIDTH HEIGHT DIR starts an Xvfb of one
# WIDTH x HEIGHT output (its screen kept in DIR/Xvfb_screen0) on a display number it picks, and
# exports DISPLAY. The server ends with the simulation run.
start_xvfb() {
    local w=$1 h=$2 dir=$3 i
    mkdir -p "$dir"
    env -u LD_PRELOAD Xvfb -screen 0 "${w}x${h}x24" -fbdir "$dir" -displayfd 3 -nolisten tcp -noreset \
        3>"$dir/display" </dev/null >"$dir/xvfb.log" 2>&1 &
    for i in $(seq 200); do [ -s "$dir/display" ] && break; sleep 0.05; done
    [ -s "$dir/display" ] || { echo "Xvfb did not start (log: $dir/xvfb.log)" >&2; return 1; }
    export DISPLAY=:$(head -1 "$dir/display")
}
