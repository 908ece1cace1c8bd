#!/usr/bin/env bash
# Runs a command on the display named by DISPLAY, or, when none is set, on a new Xvfb display
# with an xterm on it (so there is something to see and type into). The display goes away with
# the command.
#
# A stop (Ctrl+C in the terminal, SIGINT, SIGTERM or SIGHUP sent to this script) is for the
# command: it gets the signal and ends in its own way while its display is still there. Xvfb and
# the xterm run in sessions of their own, so Ctrl+C, which the terminal sends to every process of
# its foreground group, does not take the display away under the command first.
set -euo pipefail
if [ -n "${DISPLAY:-}" ]; then
  exec "$@"
fi
fd_file="$(mktemp)"
xterm_pid=""
setsid Xvfb -displayfd 4 -noreset -nolisten tcp -screen 0 1920x1080x24 4>"$fd_file" >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill $xterm_pid $xvfb_pid 2>/dev/null || true; rm -f "$fd_file"' EXIT
for _ in $(seq 100); do
  [ -s "$fd_file" ] && break
  sleep 0.05
done
[ -s "$fd_file" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$fd_file")"
echo "started Xvfb on $DISPLAY"
xsetroot -solid '#2f4f4f' || true
setsid xterm -geometry 100x30+200+150 -e "echo 'This display is shared by the host.'; exec bash" &
xterm_pid=$!
sleep 0.5
# The command runs in the background so that a stop sent to this script reaches it too and it can
# end in its own way before the display goes. (As a background job of a script it starts with
# SIGINT ignored; orvo-gui and the console host handle it all the same.)
child=""
trap '[ -z "$child" ] || kill -INT "$child" 2>/dev/null || true' INT
trap '[ -z "$child" ] || kill -TERM "$child" 2>/dev/null || true' TERM
trap '[ -z "$child" ] || kill -HUP "$child" 2>/dev/null || true' HUP
"$@" &
child=$!
status=0
while true; do
  wait "$child" && status=0 || status=$?
  kill -0 "$child" 2>/dev/null || break
done
exit "$status"
