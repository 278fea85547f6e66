#!/bin/bash
# A member's exit through a router, next to the member-to-member pair in the same run: two
# bench_overlay_node engines (m, and r that serves 0.0.0.0/0), then r's own kernel sends what m
# hands it on by a rule (iif of the overlay interface, priority 900) into a numbered table whose
# default route leaves by a veth to an "Internet" namespace (203.0.113.5). No VRF: the host has
# none, and these rows need none. TCP with 1 and 4 streams and the round-trip time, each to r's
# overlay address (the pair) and to 203.0.113.5 (the exit), with the exit's share and the RTT it
# adds. Needs root; the namespaces are removed on exit.
#
#   bench/router_exit.sh [build dir]    (default: build)
#   SECONDS_PER_RUN=5 MTU=1280 bench/router_exit.sh
set -euo pipefail

BUILD=${1:-build}
NODE=$BUILD/bench/bench_overlay_node
T=${SECONDS_PER_RUN:-5}
MTU=${MTU:-1280}
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/measure.sh
. "$HERE/lib/measure.sh"
# shellcheck source=lib/pair.sh
. "$HERE/lib/pair.sh"
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
[ -x "$NODE" ] || { echo "build $NODE first (cmake --build $BUILD --target bench_overlay_node)" >&2; exit 1; }
command -v iperf3 >/dev/null || { echo "needs iperf3" >&2; exit 1; }

M=qvexit-$$-m
R=qvexit-$$-r
I=qvexit-$$-i
OUT=/tmp/qvexit-$$
PIDS=()
cleanup() {
    end_pids
    pair_down "$M" "$R"
    ip netns del "$I" 2>/dev/null || true
    rm -f "$OUT".m.out "$OUT".r.out "$OUT".m.err "$OUT".r.err
}
trap cleanup EXIT

pair_up "$M" "$R" 10.201.0  # m at .1, r at .2: the overlay's underlay
ip netns add "$I"
ip -n "$I" link set lo up
ip link add up0 netns "$R" type veth peer name up0 netns "$I"
ip -n "$R" addr add 203.0.113.1/24 dev up0
ip -n "$I" addr add 203.0.113.5/24 dev up0
ip -n "$R" link set up0 up
ip -n "$I" link set up0 up
ip -n "$I" route add 10.73.0.0/16 via 203.0.113.1
for ns in "$M" "$R" "$I"; do
    ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
done
ip netns exec "$R" sysctl -qw net.ipv4.ip_forward=1

ip netns exec "$M" env QV_BENCH_PEER_ROUTES=0.0.0.0/0 "$NODE" 1 10.201.0.1 47001 1 2 10.201.0.2 47002 2 "$MTU" \
    >"$OUT".m.out 2>"$OUT".m.err &
PIDS+=($!)
ip netns exec "$R" env QV_BENCH_SERVES=0.0.0.0/0 "$NODE" 2 10.201.0.2 47002 2 1 10.201.0.1 47001 1 "$MTU" \
    >"$OUT".r.out 2>"$OUT".r.err &
PIDS+=($!)
for _ in $(seq 50); do
    grep -q ready "$OUT".m.out 2>/dev/null && grep -q ready "$OUT".r.out 2>/dev/null && break
    sleep 0.1
done
# m's default route for the Internet goes into the overlay; r takes what arrives there into its
# table 1101, out of the uplink.
ip -n "$M" route add 203.0.113.0/24 dev qvbench0
ip -n "$R" rule add iif qvbench0 lookup 1101 priority 900
ip -n "$R" route add default via 203.0.113.5 dev up0 table 1101

ip netns exec "$R" iperf3 -s -p "$IPERF_PORT" >/dev/null 2>&1 &
PIDS+=($!)
ip netns exec "$I" iperf3 -s -p "$IPERF_PORT" >/dev/null 2>&1 &
PIDS+=($!)
sleep 0.5
ip netns exec "$M" ping -n -c 1 -W 5 10.73.0.2 >/dev/null || { echo "the overlay does not answer" >&2; cat "$OUT".?.err >&2; exit 1; }
ip netns exec "$M" ping -n -c 1 -W 5 203.0.113.5 >/dev/null || { echo "the exit does not answer" >&2; cat "$OUT".?.err >&2; exit 1; }

echo "router_exit: $(build_info "$BUILD"), $T s per run, MTU $MTU, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
pair1=$(iperf_tcp "$M" 10.73.0.2 1)
exit1=$(iperf_tcp "$M" 203.0.113.5 1)
pair4=$(iperf_tcp "$M" 10.73.0.2 4)
exit4=$(iperf_tcp "$M" 203.0.113.5 4)
read -r pair_med pair_p99 < <(rtt "$M" 10.73.0.2)
read -r exit_med exit_p99 < <(rtt "$M" 203.0.113.5)
printf '%-28s %10s %10s %8s\n' "" "pair" "exit" "exit/pair"
printf '%-28s %10s %10s %8s\n' "TCP 1 stream (Gbit/s)" "$pair1" "$exit1" "$(ratio "$exit1" "$pair1")"
printf '%-28s %10s %10s %8s\n' "TCP 4 streams (Gbit/s)" "$pair4" "$exit4" "$(ratio "$exit4" "$pair4")"
printf '%-28s %10s %10s %8s\n' "RTT median (ms)" "$pair_med" "$exit_med" "+$(added "$exit_med" "$pair_med")"
printf '%-28s %10s %10s %8s\n' "RTT p99 (ms)" "$pair_p99" "$exit_p99" "+$(added "$exit_p99" "$pair_p99")"
