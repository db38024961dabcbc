#!/usr/bin/env bash
# One command from a fresh clone to a tested library:
#   scripts/test.sh            install missing packages (as root), build, run every suite
# Stages (all by default): unit (normal build + tests), asan (ASan+UBSan build
# + tests), tsan (TSan build + tests), arm (32-bit ARM build: the library and
# the test suites, run under qemu-arm; the GStreamer peer is the desk's),
# fuzz (libFuzzer targets, corpus replay + short runs).
#   scripts/test.sh unit asan  run only those stages
#   scripts/test.sh --packages unit   list the Debian packages those stages need
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

list_only=0
if [[ "${1:-}" == --packages ]]; then list_only=1; shift; fi
stages=("$@")
((${#stages[@]})) || stages=(unit asan tsan arm fuzz)
for s in "${stages[@]}"; do
  case $s in unit|asan|tsan|arm|fuzz) ;; *) echo "unknown stage $s" >&2; exit 2 ;; esac
done

# The packages of the stages to run: those under a "# stages:" line that
# names one of them (or "all").
wanted=0
needed=()
missing=()
while read -r p; do
  if [[ "$p" =~ ^#\ stages:\ (.*)$ ]]; then
    wanted=0
    for t in ${BASH_REMATCH[1]}; do
      [[ "$t" == all ]] && wanted=1
      for s in "${stages[@]}"; do [[ "$t" == "$s" ]] && wanted=1; done
    done
    continue
  fi
  [[ -z "$p" || "$p" == \#* || $wanted -eq 0 ]] && continue
  needed+=("$p")
  ((list_only)) && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done < scripts/debian-packages.txt
if ((list_only)); then
  printf '%s\n' "${needed[@]}"
  exit 0
fi
if ((${#missing[@]})); then
  # Packages named NAME:armhf come from Debian's armhf multiarch archive.
  add_arch=""
  if [[ " ${missing[*]}" == *:armhf* ]] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    add_arch="dpkg --add-architecture armhf"
  fi
  if [[ $(id -u) -eq 0 ]]; then
    [[ -n "$add_arch" ]] && $add_arch
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
  else
    echo "missing Debian packages for the stages ${stages[*]}; install them with:" >&2
    [[ -n "$add_arch" ]] && echo "  sudo $add_arch" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi

passed=0
failed=0
skipped=0
run_suite() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQMX_BUILD_BENCH=ON "$@"
  cmake --build "$dir" -j "$jobs"
  run_tests "$dir"
}
run_tests() { # dir: ctest, counts its JUnit report into the closing total
  local dir=$1
  # ctest writes a relative --output-junit path below the test folder: absolute here.
  local log="$dir/ctest-output.log" xml rc=0
  xml="$(cd "$dir" && pwd)/ctest-results.xml"
  rm -f "$xml"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 --output-junit "$xml" 2>&1 \
    | tee "$log" || rc=$?
  # One <testcase> per test; a failed one holds <failure>, a skipped one <skipped>.
  local cases=0 bad=0 skip=0
  if [ -f "$xml" ]; then
    # grep finds nothing (exit 1) when no test failed or skipped: not an error.
    cases=$({ grep -o '<testcase ' "$xml" || true; } | wc -l)
    bad=$({ grep -o '<failure[ />]' "$xml" || true; } | wc -l)
    skip=$({ grep -o '<skipped[ />]' "$xml" || true; } | wc -l)
  fi
  echo "$dir: $((cases - bad - skip)) passed, $bad failed, $skip skipped"
  passed=$((passed + cases - bad - skip))
  failed=$((failed + bad))
  skipped=$((skipped + skip))
  return "$rc"
}

# The closing lines also come when a stage fails and ends the script.
times=""
trap 'echo "stage times:${times:- none}"; echo "skipped: $skipped"; echo "total: $passed passed, $failed failed"' EXIT
for s in "${stages[@]}"; do
  echo "==== stage: $s"
  t0=$SECONDS
  case $s in
    unit) run_suite build ;;
    asan) ASAN_OPTIONS=detect_leaks=1 run_suite build-asan -DQMX_SANITIZE=address -DQMX_BUILD_BENCH=OFF ;;
    tsan) TSAN_OPTIONS=halt_on_error=1 run_suite build-tsan -DQMX_SANITIZE=thread -DQMX_BUILD_BENCH=OFF ;;
    arm)
      # The GStreamer peer stays a desk program: take the unit stage's, or
      # build only that target of the desk build.
      if [[ ! -x build/tests/peers/qmx_gst_peer ]]; then
        cmake -S . -B build -G Ninja -DQMX_BUILD_BENCH=OFF -DQMX_BUILD_TOOLS=OFF
        cmake --build build -j "$jobs" --target qmx_gst_peer
      fi
      run_suite build-armhf -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-armhf.cmake" -DQMX_LIBRARY_ONLY=OFF \
        -DQMX_BUILD_TOOLS=OFF -DQMX_BUILD_BENCH=OFF -DQMX_GST_PEER_PROGRAM="$PWD/build/tests/peers/qmx_gst_peer"
      sh tests/abi/armhf_c_player.sh build-armhf ;;
    fuzz)
      CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQMX_BUILD_FUZZ=ON -DQMX_BUILD_TESTS=OFF \
        -DQMX_BUILD_TOOLS=OFF -DQMX_BUILD_BENCH=OFF
      cmake --build build-fuzz -j "$jobs"
      sh fuzz/run_fuzzers.sh build-fuzz 10 ;;
    *) echo "unknown stage $s" >&2; exit 2 ;;
  esac
  times+=" $s $((SECONDS - t0)) s,"
done
echo "==== all stages passed: ${stages[*]}"
