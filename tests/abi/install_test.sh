#!/bin/sh
# Installs the build into a temporary prefix and builds a small C program
# against the installed tree, once through pkg-config and once through
# find_package(qmxrtsp), then runs both; builds the installed example player
# with pkg-config and runs it against qmxvod (paced in real time, so that
# its pause lands before the end of the programme; checking that the installed
# library reads the installed sample configuration, without complaint); checks
# the installed API reference; then runs the installed qmxplay, moved to
# another prefix, without any library path set.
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
vod_pid=
cleanup() {
    [ -z "$vod_pid" ] || kill "$vod_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/usr

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"
for f in lib/libqmxrtsp.so include/qmxrtsp/vdp_client.h include/qmxrtsp/qmxrtsp.h \
         lib/pkgconfig/qmxrtsp.pc lib/cmake/qmxrtsp/qmxrtspConfig.cmake \
         etc/qmxrtsp/qmxrtsp.conf share/doc/qmxrtsp/examples/vod_player.c; do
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

if [ -f "$build/doc/html/index.html" ]; then
    echo "== API reference"
    for f in index.html vdp__client_8h.html; do
        [ -f "$prefix/share/doc/qmxrtsp/html/$f" ] || { echo "not installed: share/doc/qmxrtsp/html/$f"; exit 1; }
    done
fi

echo "== example player"
example=$prefix/share/doc/qmxrtsp/examples/vod_player.c
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Werror "$example" $flags -o "$work/vod_player"
if [ -x "$build/bin/qmxvod" ] && sh "$src/../peers/make_sample.sh" "$work/vod/sample.ts" 10; then
    "$build/bin/qmxvod" --dir "$work/vod" --addr 127.0.0.1 --port 0 >"$work/vod.out" 2>&1 &
    vod_pid=$!
    i=0
    while ! grep -q "^qmxvod: serving" "$work/vod.out" && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    url=$(sed -n 's#^qmxvod: serving .* on \(rtsp://[^ ]*/\).*#\1#p' "$work/vod.out" | head -n 1)
    [ -n "$url" ] || { cat "$work/vod.out"; echo "qmxvod did not start"; exit 1; }
    # shellcheck disable=SC2086
    env -u QMXRTSP_CONFIG_DIR -u QMXRTSP_LOG QMXRTSP_LOG_FILE="$work/lib.log" LD_LIBRARY_PATH="$prefix/lib" \
        $emu "$work/vod_player" "${url}sample.ts" "$work/out.ts" >"$work/player.out" 2>&1 ||
        { cat "$work/player.out"; tail -n 30 "$work/lib.log"; echo "example player failed"; exit 1; }
    cat "$work/player.out"
    grep -q "end of stream" "$work/player.out" || { echo "example player: no end of stream"; exit 1; }
    # The installed configuration prints nothing into a player's standard output.
    if grep -v "^vod_player: " "$work/player.out"; then echo "the library wrote to standard output"; exit 1; fi
    [ -s "$work/out.ts" ] || { echo "example player: empty recording"; exit 1; }
    grep -q "load_conf: read .*/etc/qmxrtsp/qmxrtsp.conf" "$work/lib.log" ||
        { grep load_conf "$work/lib.log"; echo "installed library did not read the installed qmxrtsp.conf"; exit 1; }
    if grep -q "load_conf: unknown\|outside any section" "$work/lib.log"; then
        grep load_conf "$work/lib.log"; echo "the sample qmxrtsp.conf has names the library does not know"; exit 1
    fi
    kill "$vod_pid"
    wait "$vod_pid" 2>/dev/null || true
    vod_pid=
else
    echo "example player built; not run (no qmxvod or no ffmpeg)"
fi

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
