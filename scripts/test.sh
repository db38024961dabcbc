#!/usr/bin/env bash
# One command from a fresh clone to a tested library:
#   scripts/test.sh            install missing packages (as root), build, run every suite
# Stages (all by default): unit (normal build + tests), asan (ASan+UBSan build
# + tests), tsan (TSan build + tests), arm (32-bit ARM build: the library and
# the test suites, run under qemu-arm; the GStreamer peer is the desk's),
# fuzz (libFuzzer targets, corpus replay + short runs), net (whole sessions
# against qmxvod across an emulated access network in network namespaces;
# needs root, its scenarios skip without it).
#   scripts/test.sh unit asan  run only those stages
#   scripts/test.sh --packages unit   list the Debian packages those stages need
#   scripts/test.sh --help     this text
set -euo pipefail
# --help: the comment above, without its first line and the comment marks.
if [[ "${1:-}" == -h || "${1:-}" == --help ]]; then echo usage:; sed -n '3,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0; fi
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

list_only=0
if [[ "${1:-}" == --packages ]]; then list_only=1; shift; fi
stages=("$@")
((${#stages[@]})) || stages=(unit asan tsan arm fuzz net)
for s in "${stages[@]}"; do
  case $s in unit|asan|tsan|arm|fuzz|net) ;; *) echo "unknown stage $s" >&2; exit 2 ;; esac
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
  if [[ " ${needed[*]}" == *:armhf* ]]; then
    echo "(the NAME:armhf packages come from Debian's armhf archive: dpkg --add-architecture armhf first)" >&2
  fi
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
# The stages are CMakePresets.json's workflow presets (configure, build, test):
# the flags live there only. Both build and test steps take these.
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs CTEST_PARALLEL_LEVEL=$jobs
run_workflow() { # workflow preset, its build folder[, report name]: counts its JUnit report into the closing total
  local preset=$1 dir=$2 rc=0 xml
  # The test presets write ctest-results.xml in the build folder (net: its own name, beside unit's).
  xml="$dir/${3:-ctest-results.xml}"
  rm -f "$xml"
  mkdir -p "$dir"
  cmake --workflow --preset "$preset" 2>&1 | tee "$dir/workflow.log" || rc=$?
  # One <testcase> per test; a failed one holds <failure>, a skipped one <skipped>.
  local cases=0 bad=0 skip=0
  if [ -f "$xml" ]; then
    # grep finds nothing (exit 1) when no test failed or skipped: not an error.
    cases=$({ grep -o '<testcase ' "$xml" || true; } | wc -l)
    bad=$({ grep -o '<failure[ />]' "$xml" || true; } | wc -l)
    skip=$({ grep -o '<skipped[ />]' "$xml" || true; } | wc -l)
  elif ((rc == 0)); then
    echo "$dir: no test report at $xml" >&2
    rc=1
  fi
  echo "$dir: $((cases - bad - skip)) passed, $bad failed, $skip skipped"
  passed=$((passed + cases - bad - skip))
  failed=$((failed + bad))
  skipped=$((skipped + skip))
  return "$rc"
}

# The closing lines also come when a stage fails and ends the script.
times=""
# A failed stage ends the script before its time is added: the trap adds it.
closing() {
  local rc=$?
  if ((rc != 0)) && [[ -n ${t0:-} && " $times" != *" $s "* ]]; then times+=" $s $((SECONDS - t0)) s (failed),"; fi
  echo "stage times:${times:- none}"; echo "skipped: $skipped"; echo "total: $passed passed, $failed failed"
}
trap closing EXIT
for s in "${stages[@]}"; do
  echo "==== stage: $s"
  t0=$SECONDS
  case $s in
    unit) run_workflow unit build ;;
    asan) run_workflow asan build-asan ;;
    tsan) run_workflow tsan build-tsan ;;
    arm)
      # The GStreamer peer stays a desk program: take the unit stage's, or
      # build only that target of the desk build (without tools and
      # benchmarks, whose packages this stage does not install).
      if [[ ! -x build/tests/peers/qmx_gst_peer ]]; then
        cmake --preset default -DQMX_BUILD_BENCH=OFF -DQMX_BUILD_TOOLS=OFF
        cmake --build --preset gst-peer
      fi
      run_workflow arm build-armhf
      sh tests/abi/armhf_c_player.sh build-armhf ;;
    fuzz)
      cmake --workflow --preset fuzz
      sh fuzz/run_fuzzers.sh build-fuzz 10 ;;
    net)
      # The desk build folder: only qmxvod and the session program are built
      # (nothing more when the unit stage ran first).
      [[ $(id -u) -eq 0 ]] || echo "net: not root, so no network namespaces: its scenarios are skipped"
      run_workflow net build ctest-net-results.xml ;;
    *) echo "unknown stage $s" >&2; exit 2 ;;
  esac
  times+=" $s $((SECONDS - t0)) s,"
done
echo "==== all stages passed: ${stages[*]}"
