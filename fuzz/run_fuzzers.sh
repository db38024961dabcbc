#!/bin/sh
# Replays the seed corpus of every fuzz target, then fuzzes each for a
# bounded time.
#   fuzz/run_fuzzers.sh [build dir (default build-fuzz)] [seconds per target (default 10)]
# Targets: every executable named fuzz_* in the build dir. Seeds: the folder
# fuzz/<area>/corpus/<target name>/. New inputs go to a scratch folder, never
# into the source tree; crash reproducers land in <build>/fuzz-artifacts/.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-fuzz}
seconds=${2:-10}

[ -d "$build" ] || { echo "no build folder $build (cmake --preset fuzz && cmake --build --preset fuzz)"; exit 1; }
targets=$(find "$build" -type f -name 'fuzz_*' -perm -u+x | sort)
[ -n "$targets" ] || { echo "no fuzz_* targets in $build"; exit 1; }

artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qmx_fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

status=0
for exe in $targets; do
    name=$(basename "$exe")
    seeds=""
    for d in "$root"/fuzz/*/corpus/"$name"; do
        [ -d "$d" ] && seeds=$d
    done
    if [ -n "$seeds" ] && [ -n "$(ls -A "$seeds")" ]; then
        echo "== $name: replaying $(ls -A "$seeds" | wc -l) seeds from ${seeds#"$root"/}"
        "$exe" -artifact_prefix="$artifacts/$name-" "$seeds"/* >"$scratch/$name.replay.log" 2>&1 ||
            { cat "$scratch/$name.replay.log"; echo "== $name: seed replay FAILED"; status=1; continue; }
    else
        echo "== $name: no seeds (fuzz/<area>/corpus/$name/)"
    fi
    echo "== $name: fuzzing ${seconds}s"
    mkdir -p "$scratch/$name"
    if "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$artifacts/$name-" "$scratch/$name" ${seeds:+"$seeds"} >"$scratch/$name.log" 2>&1; then
        grep -E "^stat::number_of_executed_units|^Done" "$scratch/$name.log" || true
    else
        tail -n 40 "$scratch/$name.log"
        echo "== $name: FAILED (reproducer in $artifacts)"
        status=1
    fi
done
exit $status
