#!/bin/bash
# The LAN's DHCP server under a flood of DISCOVERs with random hardware addresses: the home router
# alone (qv-router-probe, as its netns tests run it) with dnsmasq as its uplink's server, and a LAN
# host sending bench_dhcp_flood. For each LAN size and rate: the router's CPU while it lasts (one
# core = 100 %), its resident memory before and after and at its peak, the OFFERs that came back,
# the size of lan-leases in bytes (DISCOVERs bind nothing), and the datagrams the router's and the
# host's kernels dropped for a full socket buffer. The CPU is the whole router
# process's: its uplink's client and clock sit idle meanwhile. Needs root; everything it makes goes on exit.
#
#   bench/dhcp_server_flood.sh [build dir]           (default: build)
#   SECONDS_PER_RUN=10 RATES="1000 10000" bench/dhcp_server_flood.sh
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-build}" && pwd)
PROBE=$BUILD/qv-router-probe
FLOOD=$BUILD/bench/bench_dhcp_flood
T=${SECONDS_PER_RUN:-10}
RATES=${RATES:-1000 10000}
# shellcheck source=lib/measure.sh
. "$HERE/lib/measure.sh"
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
[ -x "$PROBE" ] && [ -x "$FLOOD" ] ||
  { echo "build $PROBE and $FLOOD first (cmake --build $BUILD --target qv-router-probe bench_dhcp_flood)" >&2; exit 1; }
command -v dnsmasq >/dev/null || { echo "needs dnsmasq" >&2; exit 1; }

PRE=qvflood-$$
ISP=$PRE-isp RT=$PRE-rt HOST=$PRE-h
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  for n in "$ISP" "$RT" "$HOST"; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

for n in "$ISP" "$RT" "$HOST"; do ip netns add "$n"; ip -n "$n" link set lo up; done
ip -n "$ISP" link add isp0 type veth peer name wan0 netns "$RT"
ip -n "$ISP" addr add 192.0.2.1/24 dev isp0
ip -n "$ISP" link set isp0 up
ip -n "$RT" link add lan0 type veth peer name eth0 netns "$HOST"
ip -n "$HOST" link set eth0 up
ip netns exec "$ISP" dnsmasq --no-daemon --conf-file=/dev/null --port=0 --user=root --interface=isp0 \
  --bind-interfaces --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,120 --dhcp-option=3,192.0.2.1 \
  --dhcp-option=6,192.0.2.53 --dhcp-leasefile="$WORK/dnsmasq.leases" >"$WORK/dnsmasq.log" 2>&1 &
PIDS+=($!)

kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
# Datagrams a namespace's kernel dropped for want of room in a UDP socket's buffer.
udp_drops() { ip netns exec "$1" awk '$1 == "Udp:" && $6 ~ /^[0-9]+$/ {print $6}' /proc/net/snmp; }

build_info "$BUILD"
printf '%-16s %8s %9s %6s %9s %9s %9s %8s %9s %7s %7s\n' LAN rate/s DISCOVERs CPU% RSS0-KiB RSS1-KiB peak-KiB OFFERs lan-leases rt-drop h-drop
# A fresh router for each run, so that no run inherits the offers another left held.
run=0
for lan in 10.74.1.1/24 10.74.0.1/16; do
  for rate in $RATES; do
    run=$((run + 1))
    state=$WORK/state-$run
    mkdir -p "$state"
    ip netns exec "$RT" "$PROBE" wan0 lan0 "$lan" "$state" "$WORK/resolv.conf" 192.0.2.11 >"$WORK/probe.log" 2>&1 &
    probe=$!
    PIDS+=("$probe")
    for _ in $(seq 450); do grep -q "probe: started" "$WORK/probe.log" && break; sleep 0.1; done
    grep -q "probe: started" "$WORK/probe.log" || { cat "$WORK/probe.log" >&2; exit 1; }
    rss0=$(kib "$probe" VmRSS)
    t0=$(ticks "$probe")
    d0=$(udp_drops "$RT") h0=$(udp_drops "$HOST")
    out=$(ip netns exec "$HOST" "$FLOOD" eth0 "$rate" "$T")
    t1=$(ticks "$probe")
    d1=$(udp_drops "$RT") h1=$(udp_drops "$HOST")
    rss1=$(kib "$probe" VmRSS)
    peak=$(kib "$probe" VmHWM)
    # The flood's seconds and the one after it that the tool waits for the last answers.
    cpu=$(awk -v d=$((t1 - t0)) -v hz="$HZ" -v t="$T" 'BEGIN { printf "%.1f", 100 * d / hz / (t + 1) }')
    offers=$(sed -n 's/.*offers \([0-9]*\)/\1/p' <<<"$out")
    leases=0
    [ -f "$state/lan-leases" ] && leases=$(wc -c <"$state/lan-leases")
    printf '%-16s %8s %9s %6s %9s %9s %9s %8s %9s %7s %7s\n' "$lan" "$rate" $((rate * T)) "$cpu" "$rss0" "$rss1" \
      "$peak" "$offers" "$leases" $((d1 - d0)) $((h1 - h0))
    kill "$probe"
    wait "$probe" || true
  done
done
