#!/bin/bash
# The mediated-device framework of /sys (create, remove, reset, heads) and the stand-in guests,
# driven with plain shell writes. Runs inside `qzsim run` on vgpu-guests.board; $1 is qzsim-guest.
set -u
. "$(dirname "$0")/check.sh"
guest_program=$1
hex() { od -An -tx1 -v | tr -d ' \n'; }
# store <file> <bytes>: one write; prints the error text of a refusal, nothing on success
store() { { printf '%s' "$2" > "$1"; } 2>&1 | sed 's/.*: //'; }

vf1=/sys/bus/pci/devices/0000:06:00.1
vf2=/sys/bus/pci/devices/0000:06:00.2
t1=$vf1/mdev_supported_types/krt410d-1
t2=$vf1/mdev_supported_types/krt410d-2
new=0a1b2c3d-4e5f-4a6b-8c7d-000000000101
devs=/sys/bus/mdev/devices

# Pre-made instances: two of type 1 on VF 1, so type 1 offers 8 - 2 and type 2 nothing there.
check "pre-made instances" "3" "$(ls $devs | wc -l)"
check "type 1 on VF 1" "6" "$(cat $t1/available_instances)"
check "type 2 on VF 1 (one type per VF)" "0" "$(cat $t2/available_instances)"
check "type 2 on VF 2" "3" "$(cat $vf2/mdev_supported_types/krt410d-2/available_instances)"
check "pre-made alive" "1" "$(cat $devs/6f1c0a52-1b3e-4c7d-9a10-000000000001/krt410d_hwmon/alive)"

# create: refusals first, each with its errno and nothing built.
check "not a UUID" "Invalid argument" "$(store $t1/create not-a-uuid)"
check "UUID one digit short" "Invalid argument" "$(store $t1/create 0a1b2c3d-4e5f-4a6b-8c7d-00000000010)"
check "existing UUID" "File exists" "$(store $t1/create 6f1c0a52-1b3e-4c7d-9a10-000000000002)"
check "type without room" "No space left on device" "$(store $t2/create $new)"
check "refusals built nothing" "3" "$(ls $devs | wc -l)"
: > "$QZSIM_JOURNAL"
check "create" "" "$(store $t1/create $new)"
check "journal: exact bytes" "W /sys/devices/pci0000:00/0000:06:00.1/mdev_supported_types/krt410d-1/create ok $(printf %s $new | hex)" \
    "$(cat "$QZSIM_JOURNAL")"
check "bus link" "/sys/devices/pci0000:00/0000:06:00.1/$new" "$(readlink -f $devs/$new)"
check "instance type" "/sys/devices/pci0000:00/0000:06:00.1/mdev_supported_types/krt410d-1" \
    "$(readlink -f $devs/$new/mdev_type)"
check "frame buffer of the type" "1073741824" "$(cat $devs/$new/krt410d_hwmon/fb_memory_total)"
check "heads of the type" "1" "$(cat $devs/$new/krt410d_hwmon/heads)"
check "guest not running" "0" "$(cat $devs/$new/krt410d_hwmon/alive)"
check "one fewer available" "5" "$(cat $t1/available_instances)"
check "same UUID again" "File exists" "$(store $t1/create $new)"
# Until the type runs out.
for i in 2 3 4 5 6; do store $t1/create 0a1b2c3d-4e5f-4a6b-8c7d-00000000010$i; done
check "type 1 used up" "0" "$(cat $t1/available_instances)"
check "no instance left" "No space left on device" "$(store $t1/create 0a1b2c3d-4e5f-4a6b-8c7d-000000000199)"

# remove: "0" does nothing, not a number is refused, busy is refused, "1" removes.
check "remove 0" "" "$(store $devs/$new/remove 0)"
check "still there" "yes" "$([ -d $devs/$new ] && echo yes)"
check "remove x" "Invalid argument" "$(store $devs/$new/remove x)"
check "remove busy" "Device or resource busy" "$(store $devs/6f1c0a52-1b3e-4c7d-9a10-000000000003/remove 1)"
check "remove 1" "" "$(store $devs/$new/remove 1)"
check "gone from the bus" "no" "$([ -e $devs/$new ] && echo yes || echo no)"
check "gone from the VF" "no" "$([ -e $vf1/$new ] && echo yes || echo no)"
check "room again" "1" "$(cat $t1/available_instances)"

# reset is counted; an injected EIO reaches the writer and is not counted.
inst=$vf1/6f1c0a52-1b3e-4c7d-9a10-000000000002
tinst=$QZSIM_TREE/devices/pci0000:00/0000:06:00.1/6f1c0a52-1b3e-4c7d-9a10-000000000002
store $inst/krt410d_hwmon/reset 1; store $inst/krt410d_hwmon/reset 1
check "resets counted" "2" "$(cat $tinst/krt410d_hwmon/reset.@count)"
echo "write:EIO:1" > $tinst/krt410d_hwmon/reset.@fail
check "reset EIO" "Input/output error" "$(store $inst/krt410d_hwmon/reset 1)"
check "failed reset not counted" "2" "$(cat $tinst/krt410d_hwmon/reset.@count)"

# heads: 1 .. the type's num_heads.
h2=$vf2/6f1c0a52-1b3e-4c7d-9a10-000000000003/krt410d_hwmon/heads
check "heads 0" "Invalid argument" "$(store $h2 0)"
check "heads 3 above 2" "Invalid argument" "$(store $h2 3)"
check "heads 1" "" "$(store $h2 1)"
check "heads stored" "1" "$(cat $h2)"

# A guest keeps its argument vector and registers with KVM as <pid>-15 until it ends.
kvm=/sys/kernel/debug/kvm
(exec -a qemu-system-aarch64 "$guest_program" -name guest=vm1,debug-threads=on -uuid $new \
     -device vfio-pci,host=0000:06:00.1,id=hostdev0) &
pid=$!
for _ in $(seq 50); do [ -d $kvm/$pid-15 ] && break; sleep 0.1; done
check "KVM entry" "yes" "$([ -d $kvm/$pid-15 ] && echo yes)"
check "command line" "qemu-system-aarch64|-name|guest=vm1,debug-threads=on|-uuid|$new|-device|vfio-pci,host=0000:06:00.1,id=hostdev0|" \
    "$(tr '\0' '|' < /proc/$pid/cmdline)"
kill $pid; wait $pid
check "KVM entry removed" "no" "$([ -e $kvm/$pid-15 ] && echo yes || echo no)"
QZSIM_GUEST_KVM=none "$guest_program" & pid=$!
sleep 0.2
check "guest unknown to KVM" "" "$(ls $kvm)"
kill $pid; wait $pid

finish mdev
