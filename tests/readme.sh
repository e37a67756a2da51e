#!/bin/bash
# The README's board description runs as shown, and its table marks as built exactly the
# deliverables the build has. Runs on the host (as root): readme.sh <README> <qzsim> <bin dir>
set -u
readme=$1 qzsim=$2 bin=$3
. "$(dirname "$0")/sim/selftest/check.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The indented block from "# my.board" to the next empty line.
awk '/^    # my.board/ { on = 1 } on && /^$/ { exit } on { sub(/^    /, ""); print }' "$readme" > "$work/my.board"
check "README holds my.board" 1 $([ -s "$work/my.board" ] && echo 1 || echo 0)
out=$(cd "$work" && "$qzsim" run my.board -- "$bin/qz-smi" -q -d temperature 2>&1)
check "qz-smi on my.board" 0 $?
check "my.board's temperature shown" 1 $(grep -c "GPU Current Temp            : 71.25 C" <<<"$out")

declare -A file=([libqz-ml]=libqz-ml.so [qz-smi]=qz-smi [libqzfbc]=libqzfbc.so [qzfbc_test]=qzfbc_test
                 [libqzgpu_kgc]=libqzgpu_kgc.so)
rows=0
while IFS='|' read -r _ name _ _ built _; do
    name=$(tr -d ' `' <<<"$name")
    [ -n "${file[$name]:-}" ] || continue
    rows=$((rows + 1))
    case "$built" in
    " yes"*) check "$name marked built" present "$([ -e "$bin/${file[$name]}" ] && echo present || echo absent)" ;;
    *) check "$name marked not built" absent "$([ -e "$bin/${file[$name]}" ] && echo present || echo absent)" ;;
    esac
done < "$readme"
check "deliverables in the table" ${#file[@]} $rows

finish readme
