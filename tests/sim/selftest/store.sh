#!/bin/bash
# Store, mode, injection, hook and journal behaviour of /sys, driven with plain shell reads and writes.
# Runs inside `qzsim run` on the default boards.
set -u
. "$(dirname "$0")/check.sh"
hex() { od -An -tx1 -v | tr -d ' \n'; }

dev=/sys/bus/pci/devices/0000:03:00.0
real=/sys/devices/pci0000:00/0000:03:00.0
cfg=$dev/krt410d_cfg
hw=$dev/krt410d_hwmon

# A store replaces the value; a plain file would have kept "6\n" of "16\n".
: > "$QZSIM_JOURNAL"
check "initial value" "16" "$(cat $cfg/codec_sched_time)"
printf 5 > $cfg/codec_sched_time
check "store replaces" "5" "$(cat $cfg/codec_sched_time)"
check "stored with newline" "350a" "$(hex < $cfg/codec_sched_time)"
printf '16\0\0' > $cfg/codec_sched_time
check "bytes after NUL are dropped" "31360a" "$(hex < $cfg/codec_sched_time)"
check "journal: read, store, store" \
    "R $real/krt410d_cfg/codec_sched_time ok|W $real/krt410d_cfg/codec_sched_time ok 35|R $real/krt410d_cfg/codec_sched_time ok|R $real/krt410d_cfg/codec_sched_time ok|W $real/krt410d_cfg/codec_sched_time ok 31360000" \
    "$(head -5 "$QZSIM_JOURNAL" | paste -sd'|')"

# Hooks refuse what the driver would refuse, and nothing is stored.
for bad in 3 x -1 " 1" 1x; do
    printf '%s' "$bad" > $cfg/codec_sched_policy 2>/dev/null && check "policy '$bad' refused" refused accepted
done
check "refused store leaves value" "0" "$(cat $cfg/codec_sched_policy)"
check "refusal is journalled" "W $real/krt410d_cfg/codec_sched_policy EINVAL 33" \
    "$(grep -m1 ' EINVAL 33$' "$QZSIM_JOURNAL")"
printf 2 > $cfg/codec_sched_policy
check "policy 2 accepted" "2" "$(cat $cfg/codec_sched_policy)"
printf 12abc > $cfg/codec_sched_time 2>/dev/null && check "time 12abc refused" refused accepted

# sysfs-like sizes and modes; a mode without the owner bit refuses even root.
check "attribute size" "4096" "$(stat -c %s $hw/temperature)"
check "read-only mode" "444" "$(stat -c %a $hw/temperature)"
check "settings mode" "644" "$(stat -c %a $cfg/codec_sched_time)"
echo 1 2>/dev/null > $hw/temperature && check "write to 0444 refused" refused accepted
chmod 0200 $hw/serial
cat $hw/serial >/dev/null 2>&1 && check "read of 0200 refused" refused accepted
chmod 0444 $hw/serial

# A change in the backing tree shows at once and leaves no journal entry.
tree=$QZSIM_TREE/devices/pci0000:00/0000:03:00.0/krt410d_hwmon
lines=$(wc -l < "$QZSIM_JOURNAL")
echo 99 > $tree/usage_3d0
check "backing change visible" "99" "$(cat $hw/usage_3d0)"
check "one journal line for that read" "$((lines + 1))" "$(wc -l < "$QZSIM_JOURNAL")"

# Injected failures: per operation, hidden from listings and lookups, limited by a count.
echo "read:EIO" > $tree/usage_2d0.@fail
cat $hw/usage_2d0 >/dev/null 2>&1 && check "read:EIO fails" failed succeeded
check "failed read journalled" "R $real/krt410d_hwmon/usage_2d0 EIO" "$(tail -1 "$QZSIM_JOURNAL")"
check "sidecar not listed" "" "$(ls -a $hw | grep '@')"
[ -e "$hw/usage_2d0.@fail" ] && check "sidecar not found by lookup" absent present
echo "open:ENOENT" > $tree/usage_2d0.@fail
check "open:ENOENT" "No such file or directory" "$(cat $hw/usage_2d0 2>&1 >/dev/null | sed 's/.*: //')"
cfgtree=${tree%/*}/krt410d_cfg
echo "write:EBUSY:1" > $cfgtree/codec_sched_time.@fail
printf 7 > $cfg/codec_sched_time 2>/dev/null && check "write:EBUSY fails" failed succeeded
printf 7 > $cfg/codec_sched_time || check "count 1 expires" succeeded failed
check "after expiry" "7" "$(cat $cfg/codec_sched_time)"
echo "read:EIO:1@2" > $cfgtree/codec_sched_time.@fail
read1() { dd if=$cfg/codec_sched_time bs=16 count=1 status=none 2>&1; } # one read() each
r1=$(read1); r2=$(read1); r3=$(read1)
check "only the second read fails" "7|Input/output error|7" "$r1|${r2##*: }|$r3"
check "a spent rule leaves an empty sidecar" "" "$(cat $cfgtree/codec_sched_time.@fail)"
echo "write:short=1" > $cfgtree/codec_sched_time.@fail
out=$(printf 123 | dd of=$cfg/codec_sched_time bs=3 count=1 conv=notrunc 2>&1)
check "short write stores nothing" "7" "$(cat $cfgtree/codec_sched_time)"
check "short write journalled" "W $real/krt410d_cfg/codec_sched_time short:1 313233" \
    "$(grep -m1 'short:1' "$QZSIM_JOURNAL")"

# Fixed, sorted order with "." and ".." first; links resolve inside the tree.
check "sorted listing" "$(ls -a -U $QZSIM_TREE${real#/sys}/krt410d_hwmon | grep -v @ | LC_ALL=C sort | paste -sd' ')" \
    "$(ls -a -U $hw | paste -sd' ')"
check "driver resolves in tree" "/sys/bus/pci/drivers/krt410d" "$(readlink -f $dev/driver)"
check "class drm card" "connected" "$(cat /sys/class/drm/card0-HDMI-A-1/status)"
check "drm device link" "$real" "$(readlink -f /sys/class/drm/card0/device)"

# Config space is a binary attribute: its real size, and writes patch bytes at their offset.
check "config size" "256" "$(stat -c %s $dev/config)"
printf '\064\022' | dd of=$dev/config bs=1 seek=2 conv=notrunc status=none
check "config patched in place" "e01f3412" "$(od -An -tx1 -N4 $dev/config | tr -d ' ')"
check "config length kept" "256" "$(wc -c < $dev/config)"

# A directory can refuse to open as well.
echo "open:EACCES" > $tree.@fail
ls $hw >/dev/null 2>&1 && check "directory open:EACCES" failed succeeded
rm $tree.@fail

# Creating files is refused as on sysfs.
echo x 2>/dev/null > $hw/new_attr && check "create refused" refused accepted

finish store
