#!/usr/bin/env bash
# Usage: scripts/with-display.sh <command> [<argument>...]
# Runs a command on the display named by DISPLAY, or, when none is set, on a new Xvfb display
# with an xterm on it (so there is something to see and type into). The display goes away with
# the command.
#
# The command's arguments, a password among them, stay out of this script's command line, which
# every local user can read, and so out of the shells it forks while it starts the display: given
# on the command line, they move into the environment at once and the script starts again
# without them (private-arguments.sh); the run scripts hand them over that way from the start.
# The command takes this script's place (exec), so that no shell stays around it, and a stop
# (Ctrl+C in the terminal, SIGINT, SIGTERM or SIGHUP sent to this script) reaches the command
# itself: it ends in its own way while its display is still there. Xvfb, the xterm and a watcher
# that takes them away once the command has ended run in sessions of their own, so Ctrl+C, which
# the terminal sends to every process of its foreground group, does not take the display away
# first.
set -euo pipefail
scripts="${BASH_SOURCE[0]%/*}"
[ "$scripts" != "${BASH_SOURCE[0]}" ] || scripts=.
source "$scripts/private-arguments.sh"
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
# The watcher learns of the command's end from a pipe: the command inherits the pipe's writing
# end through exec and never writes to it, so the watcher's read, in which it waits without
# waking, ends only once the command has ended, however it ended (SIGKILL too), and with it
# whatever it handed the descriptor on to. Xvfb and the xterm started before the pipe existed.
exec {command_running}> >(exec setsid bash -c '
  while read -r _; do :; done
  kill "$1" "$2" 2>/dev/null
  rm -f "$3"' display-watcher "$xvfb_pid" "$xterm_pid" "$fd_file" >/dev/null 2>&1)
trap - EXIT
exec "$@"
