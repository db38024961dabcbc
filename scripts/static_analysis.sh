#!/bin/sh
# clang-tidy (bugprone-*, cert-*, clang-analyzer-*) and cppcheck over src/,
# with the compile commands of a build folder. Prints the findings; exits 0
# (a report, not a gate: the verdict on each finding is in fuzz/README.md).
#   scripts/static_analysis.sh [build dir with compile_commands.json (default build)]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
db=$build/compile_commands.json
[ -f "$db" ] || { echo "no $db: configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON"; exit 1; }
jobs=${JOBS:-4}

echo "== clang-tidy"
run-clang-tidy -quiet -j "$jobs" -p "$build" \
    -checks='-*,bugprone-*,cert-*,clang-analyzer-*' \
    -header-filter="^$root/src/" "^$root/src/" 2>/dev/null |
    grep -E '(warning|error):' | sort -u || true

echo "== cppcheck"
cppcheck --quiet --enable=warning,style,performance,portability --inline-suppr \
    --std=c++20 --library=posix -j "$jobs" \
    -I "$root/include" -I "$root/src" "$root/src" 2>&1 || true
