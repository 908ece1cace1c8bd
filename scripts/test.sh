#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup-deps.sh"
"$root/scripts/build.sh"
# The fuzz targets are not run here, only built (without instrumentation) so that they keep up.
"$root/scripts/fuzz.sh" --check-build
cd "$root/build"
ctest --output-on-failure -j "$(nproc)" --timeout 300
