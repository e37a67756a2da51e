#!/usr/bin/env bash
# Times the screen service's download of 1920x1080 and 3840x2160 frames on the simulated device
# beside a memcpy of the same bytes (the reference, from the same run), split into the emulated
# engine's time, the simulated kernel's (buffer create, map, release, submit, wait) and the
# library's own code (set-up, stream building, the rows' copy); each beside its ratio to the
# memcpy. Needs root and a build in build/.
#   bash bench/screen_download.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/bin
csv=$("$bin/qzsim" run -- "$bin/screen_download_bench" --benchmark_format=csv 2>/dev/null | sed -n '/^name,/,$p')
echo "$csv" | awk -F, '
  NR == 1 { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i }; next }
  { name = $1; gsub(/"/, "", name); split(name, part, "/"); size = part[2] "x" part[3]
    t[part[1], size] = $col["real_time"]; e[part[1], size] = $col["engine_ms"]
    k[part[1], size] = $col["kernel_ms"]; l[part[1], size] = $col["library_ms"] }
  END {
    printf "%-10s %10s %18s %18s %18s %18s\n", "frame", "memcpy ms", "download ms", "engine ms", "kernel ms", "library ms"
    for (i = 1; i <= 2; i++) {
      s = (i == 1) ? "1920x1080" : "3840x2160"
      m = t["Memcpy", s]
      printf "%-10s %10.3f", s, m
      split(t["Download", s] " " e["Download", s] " " k["Download", s] " " l["Download", s], v, " ")
      for (j = 1; j <= 4; j++) printf " %9.3f (%5.1fx)", v[j], v[j] / m
      printf "\n"
    }
  }'
