#!/bin/bash
# One node and four peers: five quorvanetd daemons, each in its own namespace, all on one bridge
# (in a sixth namespace), members of one network. First one peer alone sends to the node (iperf3
# TCP, one stream), then all four at once: the aggregate the node receives, each peer's share,
# and the node's CPU, per thread. Needs root; everything it makes goes on exit.
#
#   bench/overlay_node.sh [build dir]      (default: build)
#   SECONDS_PER_RUN=5 bench/overlay_node.sh
#
# Steps: the bridge and the five namespaces; the network from the owner's tools; the daemons,
# each hinted every other's address, and a ping from each peer to the node; the lone run; the
# four at once; the table.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-build}" && pwd)
QVD=$BUILD/quorvanetd
QV=$BUILD/quorvanet
T=${SECONDS_PER_RUN:-5}
# shellcheck source=lib/measure.sh
. "$HERE/lib/measure.sh"
# shellcheck source=lib/pair.sh
. "$HERE/lib/pair.sh"
# shellcheck source=lib/daemons.sh
. "$HERE/lib/daemons.sh"
bench_checks iperf3 ping python3

NAMES=(n p1 p2 p3 p4)
PRE=qvnode-$$
BR=$PRE-br
DIR=$(mktemp -d /tmp/qvnode.XXXXXX)
PIDS=()
cleanup() {
    end_pids
    for n in "${NAMES[@]}"; do ip netns del "$PRE-$n" 2>/dev/null || true; done
    ip netns del "$BR" 2>/dev/null || true
    rm -rf "$DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ns() { echo "$PRE-$1"; }
under() { echo "10.204.0.$(($1 + 1))"; }  # the address of NAMES[$1] on the bridge

ip netns add "$BR"
ip -n "$BR" link add br0 type bridge
ip -n "$BR" link set br0 up
for i in "${!NAMES[@]}"; do
    n=${NAMES[$i]}
    ip netns add "$(ns "$n")"
    ip link add "v$i" netns "$BR" type veth peer name eth0 netns "$(ns "$n")"
    ip -n "$BR" link set "v$i" master br0 up
    ip -n "$(ns "$n")" addr add "$(under "$i")/24" dev eth0
    ip -n "$(ns "$n")" link set eth0 up
    ip -n "$(ns "$n")" link set lo up
done

network_of 10.79.0.0/24 "${NAMES[@]}"
node4=$(overlay_ipv4 n)
for i in "${!NAMES[@]}"; do
    hints=()
    for j in "${!NAMES[@]}"; do [ "$j" = "$i" ] || hints+=("${NAMES[$j]}=$(under "$j")"); done
    member_config "${NAMES[$i]}" '' "${hints[@]}"
    daemon_start "${NAMES[$i]}" "$(ns "${NAMES[$i]}")"
done
for n in p1 p2 p3 p4; do
    ip netns exec "$(ns n)" iperf3 -s -p "$((5400 + ${n#p}))" >/dev/null 2>&1 &
    PIDS+=($!)
done
for n in p1 p2 p3 p4; do
    ok=0
    for _ in $(seq 60); do
        if ip netns exec "$(ns "$n")" ping -n -c 1 -W 1 "$node4" >/dev/null 2>&1; then ok=1; break; fi
        sleep 0.5
    done
    [ $ok = 1 ] || { echo "$n does not reach the node at $node4" >&2; tail -n 20 "$DIR"/*/log >&2; exit 1; }
done

# Received Gbit/s of one stream from peer $1 to the node's server for it.
send_from() {
    ip netns exec "$(ns "$1")" timeout $((T + 20)) iperf3 -c "$node4" -p "$((5400 + ${1#p}))" -t "$T" -J |
        python3 -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9))'
}

lone=$(send_from p1)
n0=$(ticks "$PID_n")
tn0=$(thread_ticks "$PID_n")
for n in p1 p2 p3 p4; do send_from "$n" >"$DIR/$n.gbit" & done
wait_for=$(jobs -p | tail -n 4)
# shellcheck disable=SC2086
wait $wait_for || true
n1=$(ticks "$PID_n")
threads=$(thread_cpu "$tn0" "$(thread_ticks "$PID_n")")

echo
echo "quorvanetd, $(build_info "$BUILD"), a node and four peers on one bridge; $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "TCP (iperf3, one stream each, ${T}s) to the node, Gbit/s:"
echo "  one peer alone: $lone"
shares=()
for n in p1 p2 p3 p4; do shares+=("$(cat "$DIR/$n.gbit" 2>/dev/null || echo n/a)"); done
echo "  four at once: ${shares[*]}"
python3 - "$lone" "${shares[@]}" <<'EOF'
import sys
lone, shares = float(sys.argv[1]), [float(s) for s in sys.argv[2:] if s != "n/a"]
if shares:
    total = sum(shares)
    mean = total / len(shares)
    spread = max(abs(s - mean) / mean for s in shares) * 100 if mean else 0
    print("  aggregate %.2f, %.2f x one peer alone; the farthest share %.0f%% from the mean" % (
        total, total / lone if lone else 0, spread))
EOF
echo "the node's CPU with four at once: $(((n1 - n0) * 100 / HZ / T))% of one core; its busiest threads:"
echo "  $threads"
