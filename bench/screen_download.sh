#!/usr/bin/env bash
# Times the screen service's download of 1920x1080 and 3840x2160 frames on the simulated device
# beside a memcpy of the same bytes, and the library's own share (set-up and stream building)
# apart from the emulated engine; prints the ratios. Needs root and a build in build/.
#   bash bench/screen_download.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/bin
csv=$("$bin/qzsim" run -- "$bin/screen_download_bench" --benchmark_format=csv 2>/dev/null | grep '^"')
echo "$csv" | awk -F, '
  { gsub(/"/, "", $1); split($1, part, "/"); name = part[1]; size = part[2] "x" part[3]; t[name, size] = $3 }
  END {
    printf "%-10s %12s %12s %8s %14s %8s\n", "frame", "download ms", "memcpy ms", "ratio", "library ms", "share"
    for (i = 1; i <= 2; i++) {
      s = (i == 1) ? "1920x1080" : "3840x2160"
      d = t["Download", s]; m = t["Memcpy", s]; l = t["LibraryShare", s]
      printf "%-10s %12.3f %12.3f %8.1f %14.3f %7.1f%%\n", s, d, m, d / m, l, 100 * l / d
    }
  }'
