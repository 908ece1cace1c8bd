#!/usr/bin/env bash
# Configures and builds the project (Release, -O2) in build/; extra arguments name targets.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$root/build" "$@"
