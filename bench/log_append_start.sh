#!/usr/bin/env bash
# Start-up time of qz-smi -L with its debug log in append mode on a large existing log, beside
# the same command on an empty log. The large log is a sparse file, so it costs no disk space.
# Needs root (the simulation) and a build in build/ (or QZ_BIN=DIR for another build's bin/).
#   bash bench/log_append_start.sh [size-in-GiB] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
gib=${1:-4}
runs=${2:-10}
bin=${QZ_BIN:-$PWD/build/bin}

exec "$bin/qzsim" run -- bash -c '
set -euo pipefail
bin=$1 gib=$2 runs=$3
big=$QZSIM_STATE/big.log small=$QZSIM_STATE/small.log
now() { date +%s%N; }
time_runs() { # log file; prints the mean in microseconds
  local t0 t1
  t0=$(now)
  for ((i = 0; i < runs; i++)); do
    truncate -s "$2" "$1"
    __QZML_DBG_APPEND=1 "$bin/qz-smi" -L --debug="$1" > /dev/null
  done
  t1=$(now)
  echo $(( (t1 - t0) / runs / 1000 ))
}
large=$(time_runs "$big" "${gib}G")
empty=$(time_runs "$small" 0)
printf "%-36s %10s %10s %7s\n" "qz-smi -L, debug log appended" "log" "start-up" "ratio"
printf "%-36s %10s %8dus %7s\n" "" "empty" "$empty" "1.0"
printf "%-36s %9sG %8dus %7.1f\n" "" "$gib" "$large" "$(echo "$large / $empty" | bc -l)"
' bench "$bin" "$gib" "$runs"
