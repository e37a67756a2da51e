#!/usr/bin/env bash
# Times 1920x1080 grabs on the simulated device in one run: the library's system-memory grab
# (KMS export and 2D-engine download), ffmpeg's kmsgrab with hwdownload on the same device, a
# memcpy of the same bytes, and the library's DMA-BUF grab alone. Prints wall and CPU time per
# frame, frames per second and the ratio to the memcpy. Needs root and a build in build/ (or $1).
#   bash bench/capture_grab.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-$PWD/build}/bin
csv=$("$bin/qzsim" run bench/capture_grab.board -- "$bin/capture_grab_bench" --benchmark_format=csv 2>/dev/null |
      sed -n '/^name,/,$p')
echo "$csv" | awk -F, '
  NR == 1 { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i }; next }
  { name = $1; gsub(/"/, "", name); sub(/\/.*/, "", name)
    wall[name] = $col["real_time"]; cpu[name] = $col["cpu_ms"]; fps[name] = $col["fps"] }
  END {
    printf "%-32s %10s %10s %9s %12s\n", "1920x1080 frame", "wall ms", "cpu ms", "fps", "wall/memcpy"
    n = split("SysMemGrab FfmpegKmsgrab Memcpy DmaBufGrab", order, " ")
    label["SysMemGrab"] = "library, system memory"; label["FfmpegKmsgrab"] = "ffmpeg kmsgrab + hwdownload"
    label["Memcpy"] = "memcpy of the same bytes"; label["DmaBufGrab"] = "library, DMA-BUF alone"
    for (i = 1; i <= n; i++) {
      k = order[i]
      printf "%-32s %10.3f %10.3f %9.1f %12.1f\n", label[k], wall[k], cpu[k], fps[k], wall[k] / wall["Memcpy"]
    }
  }'
