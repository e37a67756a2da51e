#!/usr/bin/env bash
# Times the screen service's download of 1920x1080 and 3840x2160 frames on the simulated device
# beside a memcpy of the same bytes, and splits it into the emulated engine's time and the
# library's own share (set-up, stream building, submit, the rows' copy); prints the ratios to
# the memcpy. Needs root and a build in build/.
#   bash bench/screen_download.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/bin
csv=$("$bin/qzsim" run -- "$bin/screen_download_bench" --benchmark_format=csv 2>/dev/null | sed -n '/^name,/,$p')
echo "$csv" | awk -F, '
  NR == 1 { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i }; next }
  { name = $1; gsub(/"/, "", name); split(name, part, "/"); size = part[2] "x" part[3]
    t[part[1], size] = $col["real_time"]; e[part[1], size] = $col["engine_ms"]; l[part[1], size] = $col["library_ms"] }
  END {
    printf "%-10s %12s %10s %7s %10s %11s %8s\n", "frame", "download ms", "memcpy ms", "ratio", "engine ms", "library ms", "library"
    for (i = 1; i <= 2; i++) {
      s = (i == 1) ? "1920x1080" : "3840x2160"
      d = t["Download", s]; m = t["Memcpy", s]
      printf "%-10s %12.3f %10.3f %7.1f %10.3f %11.3f %7.1fx\n", s, d, m, d / m, e["Download", s], l["Download", s], l["Download", s] / m
    }
  }'
