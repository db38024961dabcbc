#!/bin/sh
# Installs the build into a temporary prefix and builds a small C program
# against the installed tree, once through pkg-config and once through
# find_package(qmxrtsp), then runs both; then runs the installed qmxplay,
# moved to another prefix, without any library path set.
#   install_test.sh <build dir> <tests/abi source dir> <cmake> <C compiler> <project version>
# A cross build sets QMX_TEST_EMULATOR (how to run target programs) and
# QMX_TOOLCHAIN_FILE (for the find_package consumer).
set -eu
build=$1
src=$2
cmake=$3
cc=$4
version=$5
emu=${QMX_TEST_EMULATOR:-}
toolchain=${QMX_TOOLCHAIN_FILE:+-DCMAKE_TOOLCHAIN_FILE=$QMX_TOOLCHAIN_FILE}

work=$(mktemp -d "${TMPDIR:-/tmp}/qmx_install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/usr

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"
for f in lib/libqmxrtsp.so include/qmxrtsp/vdp_client.h include/qmxrtsp/qmxrtsp.h \
         lib/pkgconfig/qmxrtsp.pc lib/cmake/qmxrtsp/qmxrtspConfig.cmake; do
    [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done

echo "== pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
flags=$(pkg-config --cflags --libs qmxrtsp)
echo "pkg-config: $flags"
[ "$(pkg-config --modversion qmxrtsp)" = "$version" ] || { echo "wrong version"; exit 1; }
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Werror "$src/hello.c" $flags -o "$work/hello_pc"
# shellcheck disable=SC2086
LD_LIBRARY_PATH="$prefix/lib" $emu "$work/hello_pc"

echo "== find_package"
# shellcheck disable=SC2086
"$cmake" -S "$src/consumer" -B "$work/consumer" -DCMAKE_C_COMPILER="$cc" $toolchain \
    -DCMAKE_PREFIX_PATH="$prefix" -DHELLO_SOURCE="$src/hello.c" >"$work/consumer.log" ||
    { cat "$work/consumer.log"; exit 1; }
"$cmake" --build "$work/consumer" >>"$work/consumer.log" || { cat "$work/consumer.log"; exit 1; }
# shellcheck disable=SC2086
$emu "$work/consumer/hello_cmake"

# Installed programs find the library through their run path alone, from any
# prefix: no LD_LIBRARY_PATH, no ldconfig.
if [ -x "$build/bin/qmxplay" ]; then
    echo "== installed qmxplay"
    [ -x "$prefix/bin/qmxplay" ] || { echo "not installed: bin/qmxplay"; exit 1; }
    moved=$work/elsewhere
    mv "$prefix" "$moved"
    # shellcheck disable=SC2086
    env -u LD_LIBRARY_PATH $emu "$moved/bin/qmxplay" --help >"$work/help.txt" 2>&1 ||
        { cat "$work/help.txt"; echo "installed qmxplay does not run"; exit 1; }
    grep -q "usage: qmxplay" "$work/help.txt" || { cat "$work/help.txt"; echo "no usage text"; exit 1; }
    mv "$moved" "$prefix"
fi
echo "install test: ok"
