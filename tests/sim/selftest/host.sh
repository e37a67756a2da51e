#!/bin/bash
# The runner passes status and output through, and leaves the host as it found it:
# /sys, /dev, /etc, /run and the mount table unchanged, no process and no state directory behind.
# Runs on the host (as root): host.sh <qzsim>
set -u
qzsim=$1
. "$(dirname "$0")/check.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Exit status, signal deaths and output.
"$qzsim" run -- sh -c 'exit 7'; check "exit status" 7 $?
"$qzsim" run -- sh -c 'kill -9 $$'; check "signal death" 137 $?
"$qzsim" run -- /nonexistent/command 2>/dev/null; check "missing command" 127 $?
out=$("$qzsim" run -- sh -c 'echo to-stdout; echo to-stderr >&2' 2>"$work/err")
check "stdout passes" "to-stdout" "$out"
check "stderr passes" "to-stderr" "$(cat "$work/err")"
"$qzsim" run /nonexistent.board -- true 2>/dev/null; check "bad description" 2 $?

snapshot() {
    cat /proc/self/mountinfo
    ls -A /dev /etc /run
    ls /sys/bus/pci/devices /sys/module
}
snapshot > "$work/before"
[ -e /etc/krt410d_virt.conf ] && had_conf=1 || had_conf=0

# The command changes everything it can reach and leaves processes behind, one of them detached.
"$qzsim" run -- sh -c '
    echo "virt_mode = 1" > /etc/krt410d_virt.conf
    echo "x 0000:03:00.0 t" > /etc/krt410d_vgpu.list
    touch /dev/leftover-node /run/leftover.pid
    printf 5 > /sys/bus/pci/devices/0000:03:00.0/krt410d_cfg/codec_sched_time
    sleep 300 & echo $! > '"$work"'/pids
    setsid sleep 300 & echo $! >> '"$work"'/pids
    sh -c "sleep 300 & echo \$! >> '"$work"'/pids"
    echo $QZSIM_SERVER_PID > '"$work"'/server
    echo $QZSIM_STATE > '"$work"'/state
    exit 3'
check "status with leftovers" 3 $?

snapshot > "$work/after"
diff -u "$work/before" "$work/after" > "$work/diff" || { cat "$work/diff"; check "host untouched" same changed; }
[ $had_conf = 0 ] && [ -e /etc/krt410d_virt.conf ] && check "host /etc file" absent present
for pid in $(cat "$work/pids") $(cat "$work/server"); do
    # A pid reused meanwhile would not be one of ours sleeping 300.
    if [ -e /proc/$pid ] && grep -q -e 300 -e qzsim /proc/$pid/cmdline 2>/dev/null; then
        check "process $pid ended" gone alive
    fi
done
check "state directory removed" "" "$(ls -d "$(cat "$work/state")" 2>/dev/null)"

# A runner killed with SIGKILL cannot clean up; still no state directory and no command stay.
"$qzsim" run -- sh -c 'echo $QZSIM_STATE > '"$work"'/killed-state; echo $$ > '"$work"'/killed-pid; exec sleep 300' &
runner=$!
for _ in $(seq 100); do [ -s "$work/killed-pid" ] && break; sleep 0.1; done
kill -9 $runner
wait $runner 2>/dev/null
killed=$(cat "$work/killed-state")
for _ in $(seq 50); do [ -e "$killed" ] || break; sleep 0.1; done
check "state directory of a killed run removed" "" "$(ls -d "$killed" 2>/dev/null)"
sleeper=$(cat "$work/killed-pid")
# The kernel ends it when the runner dies; on a loaded machine that can take a moment.
for _ in $(seq 50); do [ -e /proc/$sleeper ] || break; sleep 0.1; done
if [ -e /proc/$sleeper ] && grep -q 300 /proc/$sleeper/cmdline 2>/dev/null; then
    check "command of a killed run ended" gone alive
fi

finish host
