#!/usr/bin/env bash
# First look at libqmxrtsp in one command, on a fresh Debian 12 machine:
#   scripts/demo.sh [BUILD_DIR]      (default BUILD_DIR: build-demo)
# Installs what is missing (as root; otherwise prints the apt-get line to run),
# builds the library and the tools with CMake + Ninja, then runs
# `qmxplay --demo`: an ffmpeg-made sample served by qmxvod on 127.0.0.1, played
# with a scripted pause, seek and fast forward, the recording checked by ffprobe
# and a contact sheet (PNG) of it; the absolute paths of both are printed.
#   scripts/demo.sh --help           this text
set -euo pipefail
# --help: the comment above, without its first line and the comment marks.
case ${1:-} in
  -h|--help) echo usage:; sed -n '3,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) echo "demo.sh: unknown option $1 (scripts/demo.sh --help shows the usage)" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
build=${1:-build-demo}
packages=(cmake ninja-build g++ ffmpeg)

missing=()
if command -v dpkg-query >/dev/null 2>&1; then
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
else
  for c in cmake ninja g++ ffmpeg ffprobe; do
    command -v "$c" >/dev/null 2>&1 || missing+=("$c")
  done
fi
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; then
    echo "demo.sh: installing ${missing[*]}"
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  else
    echo "demo.sh: missing ${missing[*]}; install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQMX_BUILD_TESTS=OFF -DQMX_BUILD_BENCH=OFF -DQMX_BUILD_TOOLS=ON
cmake --build "$build" -j "$jobs" --target qmxplay qmxvod
exec "$build/bin/qmxplay" --demo --demo-dir "$build/demo"
