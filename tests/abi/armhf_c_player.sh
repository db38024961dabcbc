#!/bin/sh
# Builds the C player for 32-bit ARM against an armhf build of the library
# (cmake --preset armhf && cmake --build --preset armhf) and runs it under
# qemu-user: the layout checks of vdp_client.h are then compiled as C on the
# 4-byte-pointer ABI too, and the C API runs on it.
#   tests/abi/armhf_c_player.sh [armhf build dir (default build-armhf)]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-armhf}
sysroot=/usr/arm-linux-gnueabihf
out=$(mktemp -d "${TMPDIR:-/tmp}/qmx_armhf.XXXXXX")
trap 'rm -rf "$out"' EXIT
arm-linux-gnueabihf-gcc -std=c11 -Wall -Wextra -Werror -I"$root/include" "$root/tests/abi/c_player.c" \
    -L"$build/src" -lqmxrtsp -o "$out/c_player"
QMXRTSP_LOG=off qemu-arm -L "$sysroot" -E LD_LIBRARY_PATH="$build/src" "$out/c_player"
