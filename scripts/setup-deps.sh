#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the run need, skipping the package
# index update when everything is already there, and then the browser tests' npm packages when
# they are missing or older than the lock file. Needs root (or sudo) only when installing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config lld
  # libraries
  nlohmann-json3-dev libturbojpeg0-dev libspng-dev libtbb-dev libx265-dev
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-xfixes0-dev libxcb-xtest0-dev
  libxcb-damage0-dev libboost1.81-dev libssl-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the desktop program's window: Dear ImGui with its GLFW and OpenGL 3 backends, Mesa's
  # software OpenGL, FreeType, and the Latin and Chinese fonts it draws with
  libimgui-dev libglfw3-dev libgl-dev libgl1-mesa-dri libfreetype-dev
  fonts-dejavu-core fonts-noto-cjk fonts-wqy-microhei
  # its tray icon on the session bus (sdbus-c++ through its CMake package, no libsystemd-dev)
  libsdbus-c++-dev
  # the fuzz targets' build: clang with libc++, its sanitizer runtimes and FuzzedDataProvider.h,
  # and the libFuzzer runtime that links here
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev libclang-rt-14-dev zlib1g-dev
  # displays, peers and tools the tests drive
  xvfb xfonts-base xdotool xclip x11-xserver-utils x11-utils xterm ffmpeg curl procps
  # a private session bus per tray test, and gdbus as a tray host
  dbus-daemon libglib2.0-bin
  # the update tests' HTTPS server and its test certificates
  python3 openssl
  # the browser the page tests drive, and CJK glyphs for their screenshots
  chromium fonts-wqy-microhei
)
# Any node and npm will do for the client's tests; ones installed another way are kept.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "installing ${missing[*]} needs root" >&2; exit 1; }
    as_root=(sudo)
  fi
  echo "installing: ${missing[*]}"
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

# playwright-core drives the Chromium installed above; it never downloads a browser of its own.
if [ ! -d "$root/node_modules/playwright-core" ] ||
   [ "$root/package-lock.json" -nt "$root/node_modules/.package-lock.json" ]; then
  echo "installing npm packages of package-lock.json"
  (cd "$root" && npm ci --no-audit --no-fund)
fi
