#!/usr/bin/env bash
# Runs a command on the display named by DISPLAY, or, when none is set, on a new Xvfb display
# with an xterm on it (so there is something to see and type into). The display goes away with
# the command.
#
# The command takes this script's place (exec), so that no shell around it shows its arguments,
# a password among them, to other local users for the whole run, and a stop (Ctrl+C in the
# terminal, SIGINT, SIGTERM or SIGHUP sent to this script) reaches the command itself: it ends in
# its own way while its display is still there. Xvfb, the xterm and a watcher that takes them
# away once the command has ended run in sessions of their own, so Ctrl+C, which the terminal
# sends to every process of its foreground group, does not take the display away first.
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
# The watcher knows the command by this process's id, which exec keeps. A command that has ended
# but is not yet reaped by its parent counts as ended.
setsid bash -c '
  while state="$(cat "/proc/$1/stat" 2>/dev/null)"; do
    state="${state##*) }"
    [ "${state%% *}" = Z ] && break
    sleep 0.2
  done
  kill "$2" "$3" 2>/dev/null
  rm -f "$4"' display-watcher "$$" "$xvfb_pid" "$xterm_pid" "$fd_file" </dev/null >/dev/null 2>&1 &
trap - EXIT
exec "$@"
