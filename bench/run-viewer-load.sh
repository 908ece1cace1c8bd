#!/usr/bin/env bash
# Runs the viewer load driver on a display of its own: an Xvfb screen of 1920x1080x24 kept
# changing (the host encodes only what changed), then 1, 4 and 16 JPEG viewers and 1 and 16
# HEVC viewers at 30 fps against a fresh host each.
#
#   bench/run-viewer-load.sh [seconds per scenario, default 30] [build directory, default build]
#
# SCREEN=terminals (default) tiles xterms that redraw `top` ten times a second, a text screen
# like a working desktop; SCREEN=solid repaints the whole root window in a new colour every
# 50 ms. PERF_DIR=<dir> records `perf record -g` of the host during each measured window.
# Any further arguments go to viewer_load (for example scenarios such as jpeg:16).
set -euo pipefail

seconds="${1:-30}"
build="${2:-build}"
shift $(($# > 2 ? 2 : $#))
bench_dir="$build/bench"
host="$build/src/bin/quillet-windows/quillet-windows"
for program in "$bench_dir/viewer_load" "$host"; do
  [ -x "$program" ] || { echo "build $program first" >&2; exit 1; }
done

work="$(mktemp -d)"
children=()
cleanup() {
  for pid in "${children[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# -noreset: the last client leaving must not reset the server and undo the painting.
Xvfb -displayfd 4 -noreset -nolisten tcp -screen 0 1920x1080x24 4>"$work/display" \
  >/dev/null 2>&1 &
xvfb_pid=$!
children+=("$xvfb_pid")
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.05
done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

paint_solid() {
  local colours=('#2f4f4f' '#4f2f4f' '#4f4f2f' '#2f2f4f' '#2f4f2f' '#4f2f2f')
  while :; do
    for colour in "${colours[@]}"; do
      xsetroot -solid "$colour"
      sleep 0.05
    done
  done
}

# Six tiles of 640x540 pixels; xterm's default font cell is 6x13 pixels.
tile_terminals() {
  local column row
  for row in 0 1; do
    for column in 0 1 2; do
      xterm -geometry "106x41+$((column * 640))+$((row * 540))" -e top -d 0.1 2>/dev/null &
      children+=("$!")
    done
  done
}

case "${SCREEN:-terminals}" in
  solid)
    paint_solid &
    children+=("$!")
    ;;
  terminals)
    xsetroot -solid '#2f4f4f'
    tile_terminals
    ;;
  *)
    echo "SCREEN is terminals or solid" >&2
    exit 1
    ;;
esac
sleep 1

perf_args=()
if [ -n "${PERF_DIR:-}" ]; then
  mkdir -p "$PERF_DIR"
  perf_args=(--perf-dir "$PERF_DIR")
fi

echo "display $DISPLAY (${SCREEN:-terminals} screen), $(nproc) CPUs, load:$(uptime | sed 's/.*load average://')"
"$bench_dir/viewer_load" --host "$host" --seconds "$seconds" \
  --xserver-pid "$xvfb_pid" --host-log "$work/host.log" "${perf_args[@]}" "$@"
echo "load after the runs:$(uptime | sed 's/.*load average://')"
if grep -v '^ORVO_VIDEO_RESET\|^ORVO_MEDIA_RESET' "$work/host.log" | grep -q .; then
  echo "host diagnostics:"
  grep -v '^ORVO_VIDEO_RESET\|^ORVO_MEDIA_RESET' "$work/host.log" | sort | uniq -c | head -20
fi
