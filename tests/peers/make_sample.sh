#!/bin/sh
# Generates a small H.264 + AAC MPEG-TS programme for the streaming tests.
#   make_sample.sh OUTPUT.ts [SECONDS]
# Exit status 77 when ffmpeg is not installed (the callers skip then).
# The output is written to a temporary file and renamed, so concurrent runs
# never see a partial file. Options are fixed (one thread, bit-exact flags)
# so that the same duration always gives the same bytes.
set -eu

out=${1:?usage: make_sample.sh OUTPUT.ts [SECONDS]}
secs=${2:-30}
case $secs in ''|*[!0-9]*) echo "make_sample.sh: SECONDS must be a whole number" >&2; exit 2;; esac

if ! command -v ffmpeg >/dev/null 2>&1; then
  echo "make_sample.sh: ffmpeg not found" >&2
  exit 77
fi

dir=$(dirname -- "$out")
mkdir -p -- "$dir"
tmp=$(mktemp "$dir/.sample.XXXXXX")
trap 'rm -f -- "$tmp"' EXIT

ffmpeg -nostdin -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc=size=320x240:rate=25:duration=$secs" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$secs" \
  -map 0:v -map 1:a \
  -c:v libx264 -preset veryfast -profile:v main -pix_fmt yuv420p -g 25 -bf 0 \
  -b:v 400k -maxrate 400k -bufsize 400k -threads 1 -x264-params "threads=1:sliced-threads=0" \
  -c:a aac -b:a 64k -ac 1 \
  -fflags +bitexact -flags:v +bitexact -flags:a +bitexact \
  -metadata service_provider=qmx -metadata service_name=sample \
  -f mpegts -muxrate 600k "$tmp"

chmod 644 -- "$tmp"
mv -f -- "$tmp" "$out"
trap - EXIT
