#!/bin/sh
# Loopback benchmark: libqmxrtsp against the floor receiver, the design-limit
# receiver, FFmpeg and GStreamer's rtspsrc. See bench/README.md.
#   bench/run.sh [--quick] [--profile] [--build DIR]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
build="$src/build"
quick=0
extra=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --profile) extra="$extra --profile" ;;
    --build) build="$2"; shift ;;
    *) echo "usage: bench/run.sh [--quick] [--profile] [--build DIR]" >&2; exit 2 ;;
  esac
  shift
done

for tool in ffmpeg gst-launch-1.0 strace ss python3; do
  command -v "$tool" >/dev/null || { echo "bench/run.sh: $tool is needed" >&2; exit 1; }
done
[ -f "$build/build.ninja" ] || cmake -S "$src" -B "$build" -G Ninja -DQMX_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j6 --target bench_sender bench_client bench_design_limit bench_floor qmx_alloc_shim qmxvod >&2

# The programme: 36 s of 720p MPEG-2 video with noise (hard to compress) and
# MP2 audio, about 540 MB, made once and kept in the build folder.
media="$build/bench/media/prog.ts"
if [ ! -s "$media" ]; then
  mkdir -p "$(dirname "$media")"
  echo "bench/run.sh: generating $media" >&2
  ffmpeg -nostdin -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=s=1280x720:r=25,noise=alls=30:allf=t" -f lavfi -i "sine=f=440:r=48000" -t 36 \
    -c:v mpeg2video -q:v 3 -g 12 -c:a mp2 -b:a 192k -f mpegts "$media.part"
  mv "$media.part" "$media"
fi

if [ "$quick" = 1 ]; then
  set -- --rounds 1 --paced-rounds 1 --warm 1 --window 2 --reps 5
else
  set -- --rounds 3 --paced-rounds 3 --warm 2 --window 5 --reps 20
fi
exec python3 "$here/loopback/run_bench.py" --build "$build" --media "$media" \
  --results "$build/bench/results.md" "$@" $extra
