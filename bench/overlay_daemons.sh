#!/bin/bash
# Two real daemons (`quorvanetd run`), one per namespace, members of one network made with the
# owner's tools, on one veth pair: TCP throughput through their overlay (iperf3, 1 and 4 streams)
# next to the bare veth in the same run, the RTT the overlay adds (ping -c 200 -i 0.01, median and
# p99, idle and under a one-stream load), a daemon's idle RSS, its CPU at full throughput, and the time from `run` to the first ping
# answered across the overlay. Needs root; everything it makes goes on exit.
#
#   bench/overlay_daemons.sh [build dir]      (default: build)
#   SECONDS_PER_RUN=5 bench/overlay_daemons.sh
# LOGS=dir: keeps both daemons' logs (with their counters at the stop) in dir/a.log, dir/b.log.
# PERF=dir: records both daemons with perf during the one-stream run, into dir/a.data, dir/b.data.
# The daemons take the environment: QUORVANET_UDP_SEND_THREAD=1 QUORVANET_DEVICE_THREADS=both
# runs them with their I/O threads (UDP sends, TUN reads and writes off the packet executor).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-build}" && pwd)
QVD=$BUILD/quorvanetd
QV=$BUILD/quorvanet
T=${SECONDS_PER_RUN:-5}
PERF=${PERF:-}
LOGS=${LOGS:-}
# shellcheck source=lib/measure.sh
. "$HERE/lib/measure.sh"
# shellcheck source=lib/pair.sh
. "$HERE/lib/pair.sh"
# shellcheck source=lib/daemons.sh
. "$HERE/lib/daemons.sh"
bench_checks iperf3 ping python3

A=qvdbench-$$-a
B=qvdbench-$$-b
DIR=$(mktemp -d /tmp/qvdbench.XXXXXX)
PIDS=()
cleanup() {
    end_pids
    if [ -n "$LOGS" ]; then
        mkdir -p "$LOGS"
        for n in a b; do cp "$DIR/$n/log" "$LOGS/$n.log" 2>/dev/null || true; done
    fi
    pair_down "$A" "$B"
    rm -rf "$DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

pair_up "$A" "$B" 10.202.0

# The network: two members, each from the owner's chain file, each hinted the other's address.
network_of 10.78.0.0/24 a b
peer4=$(overlay_ipv4 b)
member_config a '' b=10.202.0.2
member_config b '' a=10.202.0.1
start() { daemon_start "$1" "$(if [ "$1" = a ]; then echo "$A"; else echo "$B"; fi)"; }
field() { "$QV" --socket "$DIR/$1/sock" --json members 2>/dev/null | sed 's/{"name":/\n{"name":/g' |
    grep "^{\"name\":\"$2\"" | grep -o "\"$3\":\"[^\"]*\"" | head -n 1 | cut -d'"' -f4; }

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
now_ms() { date +%s%3N; }

# The bare veth first, before any daemon runs.
ip netns exec "$B" iperf3 -s -p 5301 >/dev/null 2>&1 &
PIDS+=($!)
sleep 0.5
bare1=$(iperf_tcp "$A" 10.202.0.2 1)
bare4=$(iperf_tcp "$A" 10.202.0.2 4)
read -r bare_med bare_p99 < <(rtt "$A" 10.202.0.2)

# Both daemons at once; the clock runs from their start to the first answer across the overlay.
# A pinger, ready before the clock starts, pings every 10 ms (again each time ping gives up
# because the overlay's route is not there yet) and notes when the first answer came: a loop
# of short-lived processes would measure mostly their start-ups on a loaded machine.
ip netns exec "$A" python3 - "$peer4" "$DIR" >"$DIR/first" <<'EOF' &
import os, subprocess, sys, time
addr, dir = sys.argv[1], sys.argv[2]
open(os.path.join(dir, "pinger.ready"), "w").close()
deadline = time.time() + 30
while time.time() < deadline:
    try:
        if "the TUN gate is not in this build yet" in open(os.path.join(dir, "a", "log")).read():
            break
    except OSError:
        pass
    p = subprocess.Popen(["ping", "-n", "-i", "0.01", "-W", "1", "-w", "30", addr],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in p.stdout:
        if "bytes from" in line:
            print(int(time.time() * 1000))
            p.kill()
            sys.exit(0)
    p.wait()
    time.sleep(0.005)
EOF
pinger=$!
PIDS+=($pinger)
for _ in $(seq 3000); do [ -e "$DIR/pinger.ready" ] && break; sleep 0.01; done
t0=$(now_ms)
start b
start a
wait "$pinger" || true
first_ms=n/a
[ -s "$DIR/first" ] && first_ms=$(($(cat "$DIR/first") - t0))
gate=1
if grep -q "the TUN gate is not in this build yet" "$DIR/a/log"; then gate=0; fi
if [ $gate = 1 ]; then
    [ "$first_ms" != n/a ] || { echo "the overlay does not answer" >&2; tail -n 20 "$DIR"/?/log >&2; exit 1; }
    for _ in $(seq 300); do
        [ -S "$DIR/a/sock" ] && peer6=$(field a b ipv6) && [ -n "$peer6" ] && break
        sleep 0.01
    done
fi
sleep 3
rss_a=$(rss_kib "$PID_a")
rss_b=$(rss_kib "$PID_b")

# Runs iperf through the overlay and prints "gbit cpu_a% cpu_b%".
overlay_run() {
    local a0 b0 g a1 b1
    a0=$(ticks "$PID_a"); b0=$(ticks "$PID_b")
    local ta0 tb0
    ta0=$(thread_ticks "$PID_a"); tb0=$(thread_ticks "$PID_b")
    if [ -n "$PERF" ] && [ "$1" = 1 ]; then
        mkdir -p "$PERF"
        perf record -q -g -o "$PERF/a.data" -p "$PID_a" -- sleep "$T" >/dev/null 2>&1 &
        local pa=$!
        perf record -q -g -o "$PERF/b.data" -p "$PID_b" -- sleep "$T" >/dev/null 2>&1 &
        local pb=$!
    fi
    g=$(iperf_tcp "$A" "$peer4" "$1")
    if [ -n "$PERF" ] && [ "$1" = 1 ]; then wait "$pa" "$pb" || true; fi
    a1=$(ticks "$PID_a"); b1=$(ticks "$PID_b")
    echo "$g $(((a1 - a0) * 100 / HZ / T)) $(((b1 - b0) * 100 / HZ / T))"
    echo "$1 a: $(thread_cpu "$ta0" "$(thread_ticks "$PID_a")")" >>"$DIR/threads"
    echo "$1 b: $(thread_cpu "$tb0" "$(thread_ticks "$PID_b")")" >>"$DIR/threads"
}
ov1=n/a ov4=n/a cpu1a=n/a cpu1b=n/a cpu4a=n/a cpu4b=n/a ov_med=nan ov_p99=nan ov6_med=nan ov6_p99=nan ld_med=nan ld_p99=nan
if [ $gate = 1 ]; then
    read -r ov1 cpu1a cpu1b < <(overlay_run 1)
    read -r ov4 cpu4a cpu4b < <(overlay_run 4)
    read -r ov_med ov_p99 < <(rtt "$A" "$peer4")
    read -r ov6_med ov6_p99 < <(rtt "$A" -6 "$peer6")
    # The same ping under a one-stream load: what our own queues add to a flow's latency.
    ip netns exec "$A" timeout $((T + 20)) iperf3 -c "$peer4" -p 5301 -t "$T" >/dev/null 2>&1 &
    load=$!
    sleep 1
    read -r ld_med ld_p99 < <(rtt "$A" "$peer4")
    wait "$load" || true
fi

echo
echo "quorvanetd, $(build_info "$BUILD"), two daemons in two namespaces on one veth pair"
[ $gate = 1 ] || echo "the overlay is not measured: this build has no TUN gate (the daemons say so)"
echo "TCP (iperf3, ${T}s), Gbit/s:"
printf "  %-10s %10s %10s\n" "" "1 stream" "4 streams"
printf "  %-10s %10s %10s\n" "bare veth" "$bare1" "$bare4"
printf "  %-10s %10s %10s\n" "overlay" "$ov1" "$ov4"
printf "  %-10s %10s %10s\n" "ratio" "$(ratio "$ov1" "$bare1")" "$(ratio "$ov4" "$bare4")"
echo "CPU of the daemons at full throughput (% of one core), sender a / receiver b:"
printf "  1 stream %s / %s, 4 streams %s / %s\n" "$cpu1a" "$cpu1b" "$cpu4a" "$cpu4b"
if [ -s "$DIR/threads" ]; then
    echo "  their busiest threads (streams, daemon: % of one core each, and % of the run waiting for one):"
    sed 's/^/    /' "$DIR/threads"
fi
echo "RTT (ping -c 200 -i 0.01), ms:"
printf "  %-12s median %s p99 %s\n" "bare veth" "$bare_med" "$bare_p99"
printf "  %-12s median %s p99 %s\n" "overlay v4" "$ov_med" "$ov_p99"
printf "  %-12s median %s p99 %s\n" "added v4" "$(added "$ov_med" "$bare_med")" "$(added "$ov_p99" "$bare_p99")"
printf "  %-12s median %s p99 %s\n" "overlay v6" "$ov6_med" "$ov6_p99"
printf "  %-12s median %s p99 %s\n" "v4 loaded" "$ld_med" "$ld_p99"
echo "idle RSS (3 s after the first answer, or after the start without a gate): a $((rss_a / 1024)).$(((rss_a % 1024) * 10 / 1024)) MiB, b $((rss_b / 1024)).$(((rss_b % 1024) * 10 / 1024)) MiB"
echo "from both daemons' \`run\` to the first ping answered across the overlay: $first_ms ms"
