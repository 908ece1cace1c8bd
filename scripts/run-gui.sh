#!/usr/bin/env bash
# Installs what is missing, builds, and runs the desktop program orvo-gui with its window on this
# machine's display (a new Xvfb display when DISPLAY is not set). Its arguments go to the program,
# e.g. --autostart --password <password> --no-updates.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/private-arguments.sh"
"$root/scripts/setup-deps.sh"
"$root/scripts/build.sh" orvo-gui
exec "$root/scripts/with-display.sh" "$root/build/src/bin/orvo-gui/orvo-gui" "$@"
