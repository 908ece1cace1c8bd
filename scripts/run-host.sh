#!/usr/bin/env bash
# The main job: installs what is missing, builds, and shares this machine's display (a new Xvfb
# display when DISPLAY is not set) with the console host. Its arguments go to the host; until
# then they are on no command line but the one this script was started with
# (private-arguments.sh).
set -euo pipefail
scripts="${BASH_SOURCE[0]%/*}"
[ "$scripts" != "${BASH_SOURCE[0]}" ] || scripts=.
source "$scripts/private-arguments.sh"
root="$(cd "$scripts/.." && pwd)"
"$root/scripts/setup-deps.sh"
"$root/scripts/build.sh" quillet-windows
exec_with_private_arguments "$root/scripts/with-display.sh" \
  "$root/build/src/bin/quillet-windows/quillet-windows" "$@"
