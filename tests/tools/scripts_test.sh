#!/bin/sh
# scripts/test.sh and scripts/demo.sh without building anything: their --help,
# and test.sh's closing lines after a failed stage (a copy of the script with
# stand-ins for cmake and dpkg-query first in PATH).
#   sh tests/tools/scripts_test.sh SOURCE_DIR
set -eu
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $1"; shift; printf '%s\n' "$@"; exit 1; }

for s in test demo; do
  out=$(bash "$src/scripts/$s.sh" --help 2>&1) || fail "$s.sh --help ended with status $?" "$out"
  case $out in "usage:"*"scripts/$s.sh --help"*) ;; *) fail "$s.sh --help printed no usage" "$out" ;; esac
done
out=$(bash "$src/scripts/demo.sh" --bogus 2>&1) && fail "demo.sh --bogus ended with status 0" "$out"
case $out in *"unknown option --bogus"*) ;; *) fail "demo.sh --bogus" "$out" ;; esac

mkdir -p "$tmp/scripts" "$tmp/bin"
cp "$src/scripts/test.sh" "$src/scripts/debian-packages.txt" "$tmp/scripts/"
# cmake --workflow --preset NAME: the unit stage passes with one test, any
# other fails at once.
cat >"$tmp/bin/cmake" <<'STUB'
#!/bin/sh
case $3 in
  unit) mkdir -p build && echo '<testsuite><testcase name="t"/></testsuite>' >build/ctest-results.xml ;;
  *) echo "stand-in cmake: $3 fails"; exit 1 ;;
esac
STUB
printf '#!/bin/sh\nprintf "install ok installed"\n' >"$tmp/bin/dpkg-query"
chmod +x "$tmp/bin/cmake" "$tmp/bin/dpkg-query"
out=$(PATH="$tmp/bin:$PATH" bash "$tmp/scripts/test.sh" unit asan tsan 2>&1) && fail "a failed stage ended with status 0" "$out"
case $out in
  *"stage times: unit "[0-9]*" s, asan "[0-9]*" s (failed),"*) ;;
  *) fail "no time for the failed stage" "$out" ;;
esac
case $out in *"tsan "*" s"*) fail "a stage after the failed one has a time" "$out" ;; esac
case $out in *"total: 1 passed, 0 failed"*) ;; *) fail "wrong total" "$out" ;; esac
echo "scripts: help and failed-stage times ok"
