#!/usr/bin/env bash
# One whole session across an emulated access network:
#   net_scenario.sh SCENARIO QMXVOD SESSION_PROGRAM WORK_DIR
# SCENARIO: rtt | loss | outage3 | outage10 | slow (see case below);
# SESSION_PROGRAM is qmx_net_session (net_session.cpp); WORK_DIR keeps the
# generated programme.
#
# The link: three network namespaces made here and removed on exit.
#   server ns: s0 10.77.0.1 --veth-- link ns: bridge bra (ls + tap ta)
#   client ns: c0 10.77.0.2 --veth-- link ns: bridge brb (lc + tap tb)
#   ta <-> vde_switch (hub) <-> wirefilter (delay, jitter, bandwidth) <-> tb
# nftables in the link namespace drops packets for loss and outages. The
# addresses exist only inside these namespaces. Exit status 77 (skipped) when
# namespaces cannot be made here (not root, no netns support, tools missing).
set -euo pipefail

scenario=${1:?usage: net_scenario.sh SCENARIO QMXVOD SESSION_PROGRAM WORK_DIR}
qmxvod=${2:?QMXVOD}
session=${3:?SESSION_PROGRAM}
work=${4:?WORK_DIR}

skip() { echo "net $scenario: SKIPPED: $*"; exit 77; }

if [[ "${QMX_NET_STAGE:-}" != 1 ]]; then
  skip "runs in the net stage only (scripts/test.sh net, or QMX_NET_STAGE=1 as root)"
fi
[[ $(id -u) -eq 0 ]] || skip "needs root to make network namespaces"
for t in ip nft vde_switch wirefilter ffmpeg; do
  command -v "$t" >/dev/null 2>&1 || skip "$t not installed (Debian: iproute2 nftables vde2 ffmpeg)"
done

# Link figures of each scenario: one-way delay+jitter (ms), bandwidth (bytes/s,
# 0 for none), and what the client program does.
delay=40+5   # 80 ms round trip, +-10 ms
band=0
case $scenario in
  rtt) ;;
  loss) delay=0 ;;                 # 1 % each way; a long round trip would cap TCP far below 20 Mbit/s
  outage3 | outage10) ;;
  slow) band=1875000 ;;            # 15 Mbit/s for a 20 Mbit/s programme
  *) echo "unknown scenario $scenario" >&2; exit 2 ;;
esac

# The programme: 20 Mbit/s H.264 + AAC, 75 s (noise, so the encoder cannot
# shrink it), made once per work folder.
mkdir -p "$work/media"
media="$work/media/programme20.ts"
(
  flock -w 300 9 || { echo "net: media lock not taken" >&2; exit 1; }
  if [[ ! -s "$media" ]]; then
    tmp="$work/media/.gen.ts"
    ffmpeg -nostdin -hide_banner -loglevel error -y \
      -f lavfi -i "testsrc2=size=640x360:rate=25:duration=75,noise=alls=40:allf=t" \
      -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=75" \
      -map 0:v -map 1:a -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -bf 0 \
      -b:v 18M -maxrate 18M -bufsize 4M -c:a aac -b:a 64k -ac 1 \
      -f mpegts -muxrate 20M "$tmp"
    mv -f "$tmp" "$media"
  fi
) 9>"$work/media/.lock"

id=$$
ns_s=qmxnet-$id-s ns_c=qmxnet-$id-c ns_l=qmxnet-$id-l
run=$(mktemp -d "${TMPDIR:-/tmp}/qmxnet-$id.XXXXXX")
pids=()
cleanup() {
  local rc=$?
  # Only the processes started here, by PID.
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -s "$run/switch.pid" ]] && kill "$(cat "$run/switch.pid")" 2>/dev/null || true
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  exec 8>&- 2>/dev/null || true
  for n in "$ns_s" "$ns_c" "$ns_l"; do ip netns del "$n" 2>/dev/null || true; done
  if ((rc != 0 && rc != 77)); then
    for f in "$run"/*.log; do [[ -s "$f" ]] && { echo "--- $f"; tail -n 40 "$f"; }; done
  fi
  rm -rf "$run"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Namespaces left by a run that was killed (its PID gone) go first.
for n in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E '^qmxnet-[0-9]+-[scl]$' || true); do
  p=${n#qmxnet-}
  p=${p%-*}
  kill -0 "$p" 2>/dev/null || ip netns del "$n" 2>/dev/null || true
done
ip netns add "$ns_s" 2>/dev/null || skip "cannot make network namespaces here (ip netns add failed)"
ip netns add "$ns_c"
ip netns add "$ns_l"
in_s() { ip netns exec "$ns_s" "$@"; }
in_c() { ip netns exec "$ns_c" "$@"; }
in_l() { ip netns exec "$ns_l" "$@"; }

ip link add s0 netns "$ns_s" type veth peer name ls netns "$ns_l"
ip link add c0 netns "$ns_c" type veth peer name lc netns "$ns_l"
in_l ip tuntap add dev ta mode tap
in_l ip tuntap add dev tb mode tap
in_l ip link add bra type bridge
in_l ip link add brb type bridge
in_l ip link set ls master bra
in_l ip link set ta master bra
in_l ip link set lc master brb
in_l ip link set tb master brb
for d in lo ls lc ta tb bra brb; do in_l ip link set "$d" up; done
in_s ip addr add 10.77.0.1/24 dev s0
in_c ip addr add 10.77.0.2/24 dev c0
for n in "$ns_s" "$ns_c"; do ip -n "$n" link set lo up; done
in_s ip link set s0 up
in_c ip link set c0 up
# Fixed neighbours: an outage must not turn into a failed ARP lookup.
mac_s=$(in_s cat /sys/class/net/s0/address)
mac_c=$(in_c cat /sys/class/net/c0/address)
in_s ip neigh replace 10.77.0.2 lladdr "$mac_c" dev s0 nud permanent
in_c ip neigh replace 10.77.0.1 lladdr "$mac_s" dev c0 nud permanent

in_l vde_switch --daemon --hub --tap ta --sock "$run/switch" --pidfile "$run/switch.pid" \
  </dev/null >"$run/switch.log" 2>&1
for _ in $(seq 50); do [[ -e "$run/switch/ctl" ]] && break; sleep 0.1; done
[[ -e "$run/switch/ctl" ]] || { echo "net $scenario: vde_switch did not start" >&2; exit 1; }
# wirefilter ends when its standard input closes: a FIFO whose writing end
# this script holds (fd 8) keeps it open, without dpipe.
mkfifo "$run/wf.in"
wf_args=(-v "$run/switch:tap://tb" -d "$delay")
((band > 0)) && wf_args+=(-b "$band" -c 150000)
# Started by ip itself, not through a shell function, so that $! is the
# process (ip netns exec execs it) and the clean-up reaches it.
ip netns exec "$ns_l" wirefilter "${wf_args[@]}" <"$run/wf.in" >"$run/wirefilter.log" 2>&1 &
pids+=($!)
exec 8>"$run/wf.in"

in_l nft -f - <<'EOF'
table bridge qmxnet {
  chain links { type filter hook forward priority 0; policy accept; }
}
EOF
if [[ $scenario == loss ]]; then
  # Each direction once: server to client where it enters bra, back where it enters brb.
  # Counted: all packets, then those dropped.
  for dev in ls lc; do
    in_l nft add rule bridge qmxnet links iifname $dev counter
    in_l nft add rule bridge qmxnet links iifname $dev numgen random mod 1000 '<' 10 counter drop
  done
fi
# An outage: nothing crosses bra, either way.
cut_cmd="ip netns exec $ns_l nft add rule bridge qmxnet links iifname '{ \"ls\", \"ta\" }' drop"
heal_cmd="ip netns exec $ns_l nft flush chain bridge qmxnet links"

ip netns exec "$ns_s" "$qmxvod" --dir "$work/media" --addr 10.77.0.1 --port 8554 --quiet 8>&- \
  >"$run/qmxvod.log" 2>&1 &
vod=$!
pids+=($vod)
for _ in $(seq 100); do grep -q "serving" "$run/qmxvod.log" && break; sleep 0.1; done
grep -q "serving" "$run/qmxvod.log" || { echo "net $scenario: qmxvod did not start" >&2; exit 1; }
# The link must carry traffic before the session starts (wirefilter attaches
# to the switch in its own time).
linked=0
for _ in $(seq 50); do
  if in_c timeout 2 bash -c 'exec 3<>/dev/tcp/10.77.0.1/8554' 2>/dev/null; then linked=1; break; fi
  sleep 0.1
done
((linked)) || { echo "net $scenario: no TCP connection across the link" >&2; exit 1; }

set +e
line=$(in_c env QMXRTSP_LOG_FILE="$run/library.log" "$session" "$scenario" \
  "rtsp://10.77.0.1:8554/programme20.ts" "$media" "$vod" "$cut_cmd" "$heal_cmd" 8>&-)
rc=$?
set -e
if [[ $scenario == loss ]]; then
  # What the link dropped, each way; the loss must have been there.
  read -r all_sc lost_sc all_cs lost_cs < <(in_l nft list chain bridge qmxnet links |
    grep -o 'packets [0-9]*' | awk '{print $2}' | paste -sd' ')
  link="link dropped $lost_sc of $all_sc packets to the client, $lost_cs of $all_cs to the server"
  verdict=${line##* | }
  if ! awk -v a="$all_sc" -v l="$lost_sc" 'BEGIN { exit !(a > 10000 && l >= 0.005 * a && l <= 0.015 * a) }'; then
    verdict="FAIL: the link's loss was not about 1 %"
    ((rc)) || rc=1
  fi
  line="${line% | *} | $link | $verdict"
fi
echo "$line"
exit "$rc"
