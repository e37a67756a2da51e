#!/usr/bin/env bash
# Times 1920x1080 grabs on the simulated device in one run: the library's system-memory grab
# (KMS export and 2D-engine download), ffmpeg's kmsgrab with hwdownload on the same device, a
# memcpy of the same bytes, and the library's DMA-BUF grab alone. Prints wall and CPU time per
# frame, frames per second and the ratio to the memcpy; for the library's grabs also the wall time
# split as the device counts it: the emulated engine's, the simulated kernel's (ioctls, buffer
# maps) and the library's own code, with its ratio to the memcpy. ffmpeg's download is a CPU copy
# out of the mapped frame (no engine); its time is shown whole, and its kmsgrab paces to at most
# 1000 frames per second (the option's ceiling), so its wall time stays at 1 ms or more: compare
# its CPU time. With QZ_X_DESKTOP=1 the
# framebuffer shows an Xvfb screen, which the simulated kernel copies in at every framebuffer read
# (its share grows by those copies). Needs root and a build in build/ (or $1).
#   [QZ_X_DESKTOP=1] bash bench/capture_grab.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-$PWD/build}/bin
csv=$("$bin/qzsim" run bench/capture_grab.board -- bash -c '
  set -eu
  if [ "${QZ_X_DESKTOP:-0}" = 1 ]; then
    x=$QZSIM_STATE/x
    mkdir -p "$x"
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -fbdir "$x" -nolisten tcp 3>"$x/display" >/dev/null 2>&1 &
    server=$!
    trap "kill $server" EXIT
    for i in $(seq 200); do [ -s "$x/display" ] && [ -s "$x/Xvfb_screen0" ] && break; sleep 0.05; done
    echo "desktop=desktop:$x/Xvfb_screen0" >"$QZSIM_STATE/drm/control"
  fi
  "$1" --benchmark_format=csv' - "$bin/capture_grab_bench" 2>/dev/null | sed -n '/^name,/,$p')
echo "$csv" | awk -F, '
  NR == 1 { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i }; next }
  { name = $1; gsub(/"/, "", name); sub(/\/.*/, "", name)
    wall[name] = $col["real_time"]; cpu[name] = $col["cpu_ms"]; fps[name] = $col["fps"]
    eng[name] = $col["engine_ms"]; ker[name] = $col["kernel_ms"]; own[name] = $col["library_ms"] }
  END {
    printf "%-30s %8s %8s %8s %7s %9s %9s %8s %7s\n", "1920x1080 frame", "wall ms", "cpu ms", "fps", "/memcpy",
           "engine ms", "kernel ms", "own ms", "/memcpy"
    n = split("SysMemGrab FfmpegKmsgrab Memcpy DmaBufGrab", order, " ")
    label["SysMemGrab"] = "library, system memory"; label["FfmpegKmsgrab"] = "ffmpeg kmsgrab + hwdownload"
    label["Memcpy"] = "memcpy of the same bytes"; label["DmaBufGrab"] = "library, DMA-BUF alone"
    m = wall["Memcpy"]
    for (i = 1; i <= n; i++) {
      k = order[i]
      printf "%-30s %8.3f %8.3f %8.1f %7.1f", label[k], wall[k], cpu[k], fps[k], wall[k] / m
      if (own[k] != "") printf " %9.3f %9.3f %8.3f %7.1f", eng[k], ker[k], own[k], own[k] / m
      printf "\n"
    }
  }'
