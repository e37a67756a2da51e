#!/usr/bin/env bash
# Times qz-smi's summary, text report and XML report on nine simulated boards beside a replay of
# the report's own attribute reads (every read the journal saw, in its order: what the program
# adds over the accesses it makes is the ratio) and a baseline that reads each attribute once,
# with the round trips to the simulated tree (every request its server answered: lookups, opens,
# reads, listings) of the report and of the replay, the reads, the distinct attributes and the
# most reads of one. Needs root (the simulation) and a build in build/.
#   bash bench/report_reads.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}
bin=$PWD/build/bin
boards=$(mktemp -d)
trap 'rm -rf "$boards"' EXIT

# Nine boards, alternating the two default models, on buses 01..09.
for i in 1 2 3 4 5 6 7 8 9; do
  src=tests/sim/boards/default/qz2200.board
  [ $((i % 2)) -eq 0 ] && src=tests/sim/boards/default/qz5600.board
  sed -e "s/^\[device 0000:0[0-9]:00\.0\]/[device 0000:0$i:00.0]/" \
      -e "s/^drm_card = card[0-9]*/drm_card = card$((i - 1))/" \
      -e "s/^\(hwmon\.serial = .*\)$/\1$i/" "$src" > "$boards/board$i.board"
done

exec "$bin/qzsim" run "$boards" -- bash -c '
set -euo pipefail
bin=$1 runs=$2
now() { date +%s%N; }
trips() { # round trips of one run of the command
  local before; before=$(cat "$QZSIM_STATE/requests"); "$@" > /dev/null
  echo $(( $(cat "$QZSIM_STATE/requests") - before ))
}
printf "%-14s %8s %8s %7s %8s %7s %7s %7s %6s %8s %9s\n" report "qz-smi" replay ratio baseline ratio trips "(rep.)" reads distinct "max/attr"
for args in "" "-q" "-q -x"; do
  : > "$QZSIM_JOURNAL"
  "$bin/qz-smi" $args > /dev/null
  grep "^R " "$QZSIM_JOURNAL" | cut -d" " -f2 > "$QZSIM_STATE/reads"
  reads=$(wc -l < "$QZSIM_STATE/reads")
  sort -u "$QZSIM_STATE/reads" > "$QZSIM_STATE/paths"
  distinct=$(wc -l < "$QZSIM_STATE/paths")
  most=$(sort "$QZSIM_STATE/reads" | uniq -c | awk "\$1 > m { m = \$1 } END { print m + 0 }")
  smiTrips=$(trips "$bin/qz-smi" $args) replayTrips=$(trips "$bin/attr_baseline" "$QZSIM_STATE/reads")
  # The three in turn within each run, so a changing machine load falls on all of them alike.
  smi=0 replay=0 base=0
  for ((i = 0; i < runs; i++)); do
    t0=$(now); "$bin/qz-smi" $args > /dev/null
    t1=$(now); "$bin/attr_baseline" "$QZSIM_STATE/reads"
    t2=$(now); "$bin/attr_baseline" "$QZSIM_STATE/paths"
    t3=$(now)
    smi=$((smi + t1 - t0)) replay=$((replay + t2 - t1)) base=$((base + t3 - t2))
  done
  smi=$((smi / runs / 1000)) replay=$((replay / runs / 1000)) base=$((base / runs / 1000))
  printf "%-14s %6dus %6dus %7.1f %6dus %7.1f %7d %7d %6d %8d %9d\n" "qz-smi ${args:-(summary)}" "$smi" "$replay" \
    "$(echo "$smi / $replay" | bc -l)" "$base" "$(echo "$smi / $base" | bc -l)" "$smiTrips" "$replayTrips" \
    "$reads" "$distinct" "$most"
  if [ "$most" -gt 1 ]; then
    echo "  read more than once (count, attribute):"
    sort "$QZSIM_STATE/reads" | uniq -c | awk "\$1 > 1 { n = \$2; sub(\".*/\", \"\", n); c[\$1 \" \" n]++ } END { for (k in c) print \"   \" k \" on \" c[k] \" boards\" }" | sort
  fi
done
' bench "$bin" "$runs"
