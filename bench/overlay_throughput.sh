#!/bin/bash
# TCP throughput and round-trip time between two namespaces through the overlay (two
# bench_overlay_node processes, one per namespace), next to the same runs over the bare veth
# pair that carries the overlay, all in one run, with their ratios and each node's CPU.
# Needs root; the namespaces are removed on exit.
#
#   bench/overlay_throughput.sh [build dir]    (default: build)
#   SECONDS_PER_RUN=5 MTU=1280 OFFLOAD=0 CC=bbr2 bench/overlay_throughput.sh
# NODE=path: the overlay node to run instead of the build's (an older build, side by side).
# OFFLOAD=1 (the default): the overlay interfaces hand over TCP super-packets, cut into packets
# by the node; OFFLOAD=0: one packet per read.
# THREADS: 0 (the default) the nodes read and write their overlay interface on the engine's
# thread, 1 read it on a thread of its own, 2 write it on one, 3 both.
# CC: the connection's congestion controller (reno, cubic, bbr, bbr2; default cubic).
# NICE=-10: runs iperf3, ping and both nodes at that niceness.
# SYSCALLS=1: counts each node's system calls during the one-stream run, per 1000 packets of
# the stream (its bytes over the MTU).
# PERF=dir: records both nodes with perf during the one-stream run, into dir/a.data, dir/b.data;
# PERF_CALL_GRAPH=dwarf unwinds through code without frame pointers (libraries, allocators).
# FLOOR=0 skips the floor: a plain userspace forwarder (bench_tun_udp_floor: TUN to UDP and back,
# one packet per system call, no encryption) on the same veth, what any userspace overlay pays.
set -euo pipefail

BUILD=${1:-build}
NODE=${NODE:-$BUILD/bench/bench_overlay_node}
FLOOR_NODE=$BUILD/bench/bench_tun_udp_floor
FLOOR=${FLOOR:-1}
[ -x "$FLOOR_NODE" ] || FLOOR=0
T=${SECONDS_PER_RUN:-5}
MTU=${MTU:-1280}
OFFLOAD=${OFFLOAD:-1}
CC=${CC:-cubic}
THREADS=${THREADS:-0}
RUN=()
[ -n "${NICE:-}" ] && RUN=(nice -n "$NICE")
PERF=${PERF:-}
PERF_CALL_GRAPH=${PERF_CALL_GRAPH:-fp}
SYSCALLS=${SYSCALLS:-}
CALLS=sendmsg,recvmmsg,read,writev,epoll_wait,epoll_ctl,timerfd_settime
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
[ -x "$NODE" ] || { echo "build $NODE first (cmake --build $BUILD --target bench_overlay_node)" >&2; exit 1; }
command -v iperf3 >/dev/null || { echo "needs iperf3" >&2; exit 1; }

A=qvbench-$$-a
B=qvbench-$$-b
VA=qvb$$a
VB=qvb$$b
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
    ip netns del "$A" 2>/dev/null || true
    ip netns del "$B" 2>/dev/null || true
}
trap cleanup EXIT

ip netns add "$A"
ip netns add "$B"
ip link add "$VA" type veth peer name "$VB"
ip link set "$VA" netns "$A"
ip link set "$VB" netns "$B"
ip -n "$A" addr add 10.201.0.1/24 dev "$VA"
ip -n "$B" addr add 10.201.0.2/24 dev "$VB"
for ns in "$A" "$B"; do ip -n "$ns" link set lo up; done
ip -n "$A" link set "$VA" up
ip -n "$B" link set "$VB" up

ip netns exec "$B" "${RUN[@]}" iperf3 -s -p 5301 >/dev/null 2>&1 &
PIDS+=($!)
sleep 0.5  # let the server listen

# Gbit/s of one iperf3 run from A to $1 with $2 streams, and the sender's retransmits.
iperf() {
    ip netns exec "$A" "${RUN[@]}" timeout $((T + 20)) iperf3 -c "$1" -p 5301 -t "$T" -P "$2" -J |
        python3 -c 'import json,sys; e=json.load(sys.stdin)["end"]; print("%.2f/%d" % (e["sum_received"]["bits_per_second"]/1e9, e["sum_sent"].get("retransmits", 0)))'
}
# Median and p99 of 200 pings from A to $1, in ms.
rtt() {
    ip netns exec "$A" "${RUN[@]}" ping -n -c 200 -i 0.01 "$1" |
        python3 -c '
import re,sys
t=sorted(float(m.group(1)) for m in re.finditer(r"time=([0-9.]+)", sys.stdin.read()))
print("%.3f %.3f" % (t[len(t)//2], t[min(len(t)-1, int(len(t)*0.99))]) if t else "nan nan")'
}
# CPU ticks (user + system) of process $1, and of its main thread (the engine's).
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
main_ticks() { awk '{print $14 + $15}' "/proc/$1/task/$1/stat"; }
HZ=$(getconf CLK_TCK)
# Waits up to 5 s until both nodes' outputs $1 and $2 say "ready".
wait_ready() {
    for _ in $(seq 50); do
        grep -q ready "$1" 2>/dev/null && grep -q ready "$2" 2>/dev/null && return
        sleep 0.1
    done
}

bare1=$(iperf 10.201.0.2 1)
bare4=$(iperf 10.201.0.2 4)
read -r bare_med bare_p99 < <(rtt 10.201.0.2)

floor1=- floor4=- floor_med=- floor_p99=-
if [ "$FLOOR" = 1 ]; then
    ip netns exec "$A" "$FLOOR_NODE" qvfloor0 10.201.0.1 47101 10.201.0.2 47102 >/tmp/qvbench-$$-fa.out &
    FA=$!
    PIDS+=($FA)
    ip netns exec "$B" "$FLOOR_NODE" qvfloor0 10.201.0.2 47102 10.201.0.1 47101 >/tmp/qvbench-$$-fb.out &
    FB=$!
    PIDS+=($FB)
    wait_ready /tmp/qvbench-$$-fa.out /tmp/qvbench-$$-fb.out
    n=1
    for ns in "$A" "$B"; do
        ip -n "$ns" addr add 10.74.0.$n/24 dev qvfloor0
        ip -n "$ns" link set qvfloor0 mtu "$MTU" up
        n=$((n + 1))
    done
    ip netns exec "$A" ping -n -c 1 -W 5 10.74.0.2 >/dev/null || { echo "the floor forwarder does not answer" >&2; exit 1; }
    floor1=$(iperf 10.74.0.2 1)
    floor4=$(iperf 10.74.0.2 4)
    read -r floor_med floor_p99 < <(rtt 10.74.0.2)
    kill "$FA" "$FB"
    wait "$FA" "$FB" 2>/dev/null || true
    rm -f /tmp/qvbench-$$-f?.out
fi

ip netns exec "$A" "${RUN[@]}" "$NODE" 1 10.201.0.1 47001 1 2 10.201.0.2 47002 2 "$MTU" "$OFFLOAD" "$CC" "$THREADS" > /tmp/qvbench-$$-a.out 2>/tmp/qvbench-$$-a.err &
NA=$!
PIDS+=($NA)
ip netns exec "$B" "${RUN[@]}" "$NODE" 2 10.201.0.2 47002 2 1 10.201.0.1 47001 1 "$MTU" "$OFFLOAD" "$CC" "$THREADS" > /tmp/qvbench-$$-b.out 2>/tmp/qvbench-$$-b.err &
NB=$!
PIDS+=($NB)
wait_ready /tmp/qvbench-$$-a.out /tmp/qvbench-$$-b.out
# The first packet dials; wait until the overlay answers.
ip netns exec "$A" ping -n -c 1 -W 5 10.73.0.2 >/dev/null || { echo "the overlay does not answer" >&2; cat /tmp/qvbench-$$-?.err >&2; exit 1; }

# Runs iperf through the overlay and prints "gbit cpu_a% cpu_b%", each as process%/main thread%.
overlay_run() {
    local a0 b0 g a1 b1 ma0 mb0 ma1 mb1
    a0=$(ticks $NA); b0=$(ticks $NB); ma0=$(main_ticks $NA); mb0=$(main_ticks $NB)
    if [ -n "$PERF" ] && [ "$1" = 1 ]; then
        mkdir -p "$PERF"
        perf record -q --call-graph "$PERF_CALL_GRAPH" -o "$PERF/a.data" -p "$NA" -- sleep "$T" >/dev/null 2>&1 &
        local pa=$!
        perf record -q --call-graph "$PERF_CALL_GRAPH" -o "$PERF/b.data" -p "$NB" -- sleep "$T" >/dev/null 2>&1 &
        local pb=$!
    fi
    if [ -n "$SYSCALLS" ] && [ "$1" = 1 ]; then
        local ev="" c
        for c in ${CALLS//,/ }; do ev+="${ev:+,}syscalls:sys_enter_$c"; done
        perf stat -x, -e "$ev" -o "/tmp/qvbench-$$-a.calls" -p "$NA" -- sleep "$T" >/dev/null 2>&1 &
        local sa=$!
        perf stat -x, -e "$ev" -o "/tmp/qvbench-$$-b.calls" -p "$NB" -- sleep "$T" >/dev/null 2>&1 &
        local sb=$!
    fi
    g=$(iperf 10.73.0.2 "$1")
    if [ -n "$PERF" ] && [ "$1" = 1 ]; then wait "$pa" "$pb" || true; fi
    if [ -n "$SYSCALLS" ] && [ "$1" = 1 ]; then wait "$sa" "$sb" || true; fi
    a1=$(ticks $NA); b1=$(ticks $NB); ma1=$(main_ticks $NA); mb1=$(main_ticks $NB)
    echo "$g $(( (a1 - a0) * 100 / HZ / T ))/$(( (ma1 - ma0) * 100 / HZ / T )) $(( (b1 - b0) * 100 / HZ / T ))/$(( (mb1 - mb0) * 100 / HZ / T ))"
}
read -r ov1 cpu1a cpu1b < <(overlay_run 1)
read -r ov4 cpu4a cpu4b < <(overlay_run 4)
read -r ov_med ov_p99 < <(rtt 10.73.0.2)

ratio() { python3 -c "a, b = float('${1%/*}'), float('${2%/*}'); print('%.2f' % (a / b if b else float('nan')))"; }
added() { python3 -c "print('%.3f' % ($1 - $2))"; }
echo
echo "TCP (iperf3, ${T}s, overlay MTU $MTU, offload $OFFLOAD, threads $THREADS, $CC), Gbit/s/retransmits:"
printf "  %-10s %10s %10s\n" "" "1 stream" "4 streams"
printf "  %-10s %10s %10s\n" "bare veth" "$bare1" "$bare4"
printf "  %-10s %10s %10s\n" "floor" "$floor1" "$floor4"
printf "  %-10s %10s %10s\n" "overlay" "$ov1" "$ov4"
printf "  %-10s %10s %10s\n" "ratio" "$(ratio "$ov1" "$bare1")" "$(ratio "$ov4" "$bare4")"
[ "$FLOOR" = 1 ] && printf "  %-10s %10s %10s\n" "to floor" "$(ratio "$ov1" "$floor1")" "$(ratio "$ov4" "$floor4")"
echo "CPU of the overlay nodes (% of one core, whole node/engine thread), sender a / receiver b:"
printf "  1 stream %s / %s, 4 streams %s / %s\n" "$cpu1a" "$cpu1b" "$cpu4a" "$cpu4b"
if [ -n "$SYSCALLS" ]; then
    echo "system calls per 1000 packets of the one-stream run:"
    for n in a b; do
        python3 - "/tmp/qvbench-$$-$n.calls" "${ov1%/*}" "$T" "$MTU" "$n" <<'PY'
import sys
path, gbit, t, mtu, n = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
packets = gbit * 1e9 * t / 8 / mtu
counts = {}
for line in open(path):
    f = line.strip().split(",")
    if len(f) > 2 and f[2].startswith("syscalls:sys_enter_"):
        counts[f[2][len("syscalls:sys_enter_"):]] = int(f[0]) if f[0].isdigit() else 0
total = sum(counts.values())
print("  %s: %s, all %.0f" % (n, ", ".join("%s %.0f" % (k, v * 1000 / packets) for k, v in counts.items()), total * 1000 / packets))
PY
    done
    rm -f /tmp/qvbench-$$-?.calls
fi
echo "RTT (ping -c 200 -i 0.01), ms:"
printf "  %-10s median %s p99 %s\n" "bare veth" "$bare_med" "$bare_p99"
printf "  %-10s median %s p99 %s\n" "floor" "$floor_med" "$floor_p99"
printf "  %-10s median %s p99 %s\n" "overlay" "$ov_med" "$ov_p99"
printf "  %-10s median %s p99 %s\n" "added" "$(added "$ov_med" "$bare_med")" "$(added "$ov_p99" "$bare_p99")"
[ "$FLOOR" = 1 ] && printf "  %-10s median %s p99 %s\n" "floor adds" "$(added "$floor_med" "$bare_med")" "$(added "$floor_p99" "$bare_p99")"
echo "overlay interfaces (drops in the kernel's queues):"
for ns in "$A" "$B"; do
    ip -n "$ns" -s link show qvbench0 | awk -v ns="${ns##*-}" '/RX:/{getline; rx=$4} /TX:/{getline; tx=$4} END{printf "  %s: rx dropped %s, tx dropped %s\n", ns, rx, tx}'
done
echo "counters at the end:"
kill "$NA" "$NB"
wait "$NA" "$NB" 2>/dev/null || true
sed 's/^/  a: /' /tmp/qvbench-$$-a.err
sed 's/^/  b: /' /tmp/qvbench-$$-b.err
rm -f /tmp/qvbench-$$-?.out /tmp/qvbench-$$-?.err
