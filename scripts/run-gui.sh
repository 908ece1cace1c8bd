#!/usr/bin/env bash
# Installs what is missing, builds, and runs the desktop program orvo-gui with its window on this
# machine's display (a new Xvfb display when DISPLAY is not set). Its arguments go to the program,
# e.g. --autostart --password <password> --no-updates; until then they are on no command line but
# the one this script was started with (private-arguments.sh).
set -euo pipefail
scripts="${BASH_SOURCE[0]%/*}"
[ "$scripts" != "${BASH_SOURCE[0]}" ] || scripts=.
source "$scripts/private-arguments.sh"
root="$(cd "$scripts/.." && pwd)"
"$root/scripts/setup-deps.sh"
"$root/scripts/build.sh" orvo-gui
exec_with_private_arguments "$root/scripts/with-display.sh" \
  "$root/build/src/bin/orvo-gui/orvo-gui" "$@"
