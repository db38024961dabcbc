#!/bin/sh
# Runs doxygen with the build's configuration twice, into a temporary folder:
# over the public headers it must succeed without a message; over a fixture
# with an undocumented function and field it must fail and name both.
#   check_reference.sh <doxygen> <Doxyfile> <public header dir> <fixture dir>
set -eu
doxygen=$1
doxyfile=$2
headers=$3
fixture=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/qmx_doc.XXXXXX")
trap 'rm -rf "$work"' EXIT

run() {  # run INPUT OUTPUT
    { cat "$doxyfile"; echo "INPUT = $1"; echo "OUTPUT_DIRECTORY = $2"; } | "$doxygen" - >"$2.log" 2>&1
}

mkdir -p "$work/public" "$work/fixture"
run "$headers" "$work/public" || { cat "$work/public.log"; echo "doxygen failed on the public headers"; exit 1; }
if [ -s "$work/public.log" ]; then
    cat "$work/public.log"; echo "doxygen printed messages for the public headers"; exit 1
fi
[ -f "$work/public/html/vdp__client_8h.html" ] || { echo "no page for vdp_client.h"; exit 1; }

if run "$fixture" "$work/fixture"; then
    cat "$work/fixture.log"; echo "doxygen accepted an undocumented function"; exit 1
fi
for name in fixture_undocumented fixture_field; do
    grep -q "$name.*not documented" "$work/fixture.log" || { cat "$work/fixture.log"; echo "$name not reported"; exit 1; }
done
if grep -q "fixture_documented" "$work/fixture.log"; then
    cat "$work/fixture.log"; echo "a documented function was reported"; exit 1
fi
echo "reference check: ok"
