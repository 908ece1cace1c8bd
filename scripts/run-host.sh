#!/usr/bin/env bash
# The main job: installs what is missing, builds, and shares this machine's display (a new Xvfb
# display when DISPLAY is not set) with the console host. Its arguments go to the host.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/private-arguments.sh"
"$root/scripts/setup-deps.sh"
"$root/scripts/build.sh" quillet-windows
exec "$root/scripts/with-display.sh" "$root/build/src/bin/quillet-windows/quillet-windows" "$@"
