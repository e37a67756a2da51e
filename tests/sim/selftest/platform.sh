#!/bin/bash
# The platform files of a description are there inside the run, /proc/self stays each process's
# own (also for processes started later), and nothing of them reaches the host.
# Runs on the host (as root): platform.sh <qzsim> <platform.board>
set -u
qzsim=$1 board=$2
. "$(dirname "$0")/check.sh"

out=$("$qzsim" run "$board" -- sh -c '
    cat /proc/gpuinfo_0
    sh -c "read stat < /proc/self/stat; [ \"\${stat%% *}\" = \$\$ ] && echo own-self"
    [ -e /proc/$$/cmdline ] && echo own-entry
    grep -q " /sys " /proc/mounts && echo mounts
    stat -c %a /dev/krt310_0
    cmp -s /usr/lib/qzsim-selftest/copied /etc/debian_version && echo copied
    ls /usr/lib | grep -qx x86_64-linux-gnu && echo lower-kept')
check "inside the run" "Main Frequence: 900
own-self
own-entry
mounts
666
copied
lower-kept" "$out"

check "host /proc" "" "$(ls /proc/gpuinfo_0 2>/dev/null)"
check "host /usr/lib" "" "$(ls -d /usr/lib/qzsim-selftest 2>/dev/null)"
check "host /dev" "" "$(ls /dev/krt310_0 2>/dev/null)"
finish platform
