#!/bin/bash
# TCP through the network's SOCKS gate: two daemons a and b (`quorvanetd run`) on one veth pair,
# b an exit with a "web" namespace behind it (203.0.113.10: iperf3, busybox httpd). In one run:
# iperf3 from a through the gate with proxychains4 (-P 1, 4, 16), iperf3 from a to web through
# the TUN overlay (a routes 203.0.113.0/24 via b), the bare veth b -> web; CPU of a and b per
# Gbit/s; the cost of opening a stream on a warm connection (200 curls of a 1-byte file through
# the gate against the same curl run on b); the RSS 1,000 idle relays add on a and on b.
# Needs root; everything it makes goes on exit.
#
#   bench/socks_throughput.sh [build dir]      (default: build)
#   SECONDS_PER_RUN=5 bench/socks_throughput.sh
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
bench_checks iperf3 proxychains4 curl busybox python3

A=qvsbench-$$-a
B=qvsbench-$$-b
W=qvsbench-$$-w
DIR=$(mktemp -d /tmp/qvsbench.XXXXXX)
PIDS=()
cleanup() {
    end_pids
    pair_down "$A" "$B"
    ip netns del "$W" 2>/dev/null || true
    rm -rf "$DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

pair_up "$A" "$B" 10.203.0
ip netns add "$W"
ip link add web0 netns "$B" type veth peer name eth0 netns "$W"
ip -n "$B" addr add 203.0.113.1/24 dev web0
ip -n "$W" addr add 203.0.113.10/24 dev eth0
ip -n "$W" link set lo up
ip -n "$B" link set web0 up
ip -n "$W" link set eth0 up
# b forwards a's overlay packets to web, and web answers the overlay's pool through b.
ip netns exec "$B" sysctl -qw net.ipv4.ip_forward=1
ip -n "$W" route add 10.79.0.0/24 via 203.0.113.1
mkdir -p "$DIR/www"
printf x >"$DIR/www/one"
ip netns exec "$W" busybox httpd -f -p 203.0.113.10:8080 -h "$DIR/www" &
PIDS+=($!)
ip netns exec "$W" iperf3 -s -p 5301 >/dev/null 2>&1 &
PIDS+=($!)
# Holds every connection it accepts until the end: the far side of the idle relays.
ip netns exec "$W" python3 -c '
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("203.0.113.10", 5302)); s.listen(4096); held = []
while True: held.append(s.accept()[0])' &
PIDS+=($!)

network_of 10.79.0.0/24 a b
owner routes bench b 203.0.113.0/24 >/dev/null 2>&1
member_config a '[[route]]
prefix = "203.0.113.0/24"
via = ["b"]
[socks]
listen = "127.0.0.1:1080"
via = "b"
[dns]
servers = []' b=10.203.0.2
member_config b '[forwarding]
enabled = true
[dns]
servers = []' a=10.203.0.1
start() { daemon_start "$1" "$(if [ "$1" = a ]; then echo "$A"; else echo "$B"; fi)"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# The bare veth, before any daemon runs.
bare1=$(iperf_tcp "$B" 203.0.113.10 1)

start b
start a
for _ in $(seq 600); do
    grep -q "SOCKS gate listening" "$DIR/a/log" 2>/dev/null && break
    sleep 0.05
done
grep -q "SOCKS gate listening" "$DIR/a/log" || { echo "a's gate does not listen:" >&2; tail -n 20 "$DIR"/?/log >&2; exit 1; }
for _ in $(seq 30); do
    ip netns exec "$A" ping -c 1 -W 1 203.0.113.10 >/dev/null 2>&1 && break
done

cat >"$DIR/proxychains.conf" <<CONF
strict_chain
quiet_mode
tcp_read_time_out 15000
tcp_connect_time_out 15000
[ProxyList]
socks5 127.0.0.1 1080
CONF

# "gbit cpu_a%/gbit cpu_b%/gbit" of one iperf3 run from a: through the gate (socks) or the TUN overlay.
run() {
    local how=$1 streams=$2 a0 b0 a1 b1 g
    a0=$(ticks "$PID_a"); b0=$(ticks "$PID_b")
    if [ "$how" = socks ]; then
        g=$(ip netns exec "$A" timeout $((T + 30)) proxychains4 -q -f "$DIR/proxychains.conf" \
            iperf3 -c 203.0.113.10 -p 5301 -t "$T" -P "$streams" -J 2>/dev/null |
            python3 -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9))')
    else
        g=$(iperf_tcp "$A" 203.0.113.10 "$streams")
    fi
    a1=$(ticks "$PID_a"); b1=$(ticks "$PID_b")
    python3 -c "import sys; g,a,b=float(sys.argv[1]),float(sys.argv[2]),float(sys.argv[3]); print('%.2f %.0f %.0f' % (g, a/g if g else 0, b/g if g else 0))" \
        "$g" "$(((a1 - a0) * 100 / HZ / T))" "$(((b1 - b0) * 100 / HZ / T))"
}
read -r tun1 tun1a tun1b < <(run tun 1)
read -r s1 s1a s1b < <(run socks 1)
read -r s4 s4a s4b < <(run socks 4)
read -r s16 s16a s16b < <(run socks 16)

# Opening a stream on the warm exit connection: curl through the gate from a, against the same
# curl run on b straight to web.
curl_a="ip netns exec $A curl -s -o /dev/null --socks5-hostname 127.0.0.1:1080 http://203.0.113.10:8080/one"
curl_b="ip netns exec $B curl -s -o /dev/null http://203.0.113.10:8080/one"
$curl_a
mean_ms() {
    if command -v hyperfine >/dev/null; then
        hyperfine -N -r 200 -w 5 --export-json "$DIR/h.json" "$1" >/dev/null 2>&1
        python3 -c 'import json,sys; print("%.2f" % (json.load(open(sys.argv[1]))["results"][0]["mean"]*1000))' "$DIR/h.json"
    else
        local t0 t1
        t0=$(date +%s%N)
        for _ in $(seq 200); do $1; done
        t1=$(date +%s%N)
        echo "scale=2; ($t1 - $t0) / 200 / 1000000" | bc
    fi
}
open_a=$(mean_ms "$curl_a")
open_b=$(mean_ms "$curl_b")
# The same in one process, without a process start per request (which dwarfs the stream's own
# cost on a loaded machine): median of 200 fetches of the 1-byte file, and the RTT it may add.
fetch_ms() {
    python3 -c '
import socket, statistics, struct, sys, time
via = sys.argv[1] == "socks"
web = "203.0.113.10"
def once():
    if via:
        s = socket.create_connection(("127.0.0.1", 1080))
        s.sendall(b"\x05\x01\x00\x05\x01\x00\x01" + socket.inet_aton(web) + struct.pack(">H", 8080))
        got = b""
        while len(got) < 12:
            more = s.recv(12 - len(got))
            if not more: sys.exit("the gate closed")
            got += more
        if got[3] != 0: sys.exit("refused: %r" % got)
    else:
        s = socket.create_connection((web, 8080))
    s.sendall(b"GET /one HTTP/1.0\r\nHost: web\r\n\r\n")
    while s.recv(4096): pass
    s.close()
times = []
for i in range(205):
    t = time.perf_counter(); once(); times.append(time.perf_counter() - t)
print("%.3f" % (statistics.median(times[5:]) * 1000))' "$1"
}
fetch_a=$(ip netns exec "$A" bash -c "$(declare -f fetch_ms); fetch_ms socks")
fetch_b=$(ip netns exec "$B" bash -c "$(declare -f fetch_ms); fetch_ms direct")
ping_med() {
    ip netns exec "$1" ping -q -c 100 -i 0.01 203.0.113.10 | python3 -c '
import re, sys
print(re.search(r"= [\d.]+/([\d.]+)/", sys.stdin.read()).group(1))'
}
rtt_a=$(ping_med "$A")
rtt_b=$(ping_med "$B")

# 1,000 idle relays: SOCKS CONNECTs held open to web's holder.
sleep 1
ra0=$(rss_kib "$PID_a"); rb0=$(rss_kib "$PID_b")
ip netns exec "$A" python3 -c '
import socket, struct, sys, time
held = []
for i in range(1000):
    s = socket.create_connection(("127.0.0.1", 1080))
    s.sendall(b"\x05\x01\x00" + b"\x05\x01\x00\x01" + socket.inet_aton("203.0.113.10") + struct.pack(">H", 5302))
    got = b""
    while len(got) < 12: got += s.recv(12 - len(got))
    if got[3] != 0: sys.exit("refused: %r" % got)
    held.append(s)
open(sys.argv[1], "w").close()
time.sleep(30)' "$DIR/held" &
holder=$!
PIDS+=($holder)
for _ in $(seq 600); do [ -e "$DIR/held" ] && break; sleep 0.1; done
sleep 2
ra1=$(rss_kib "$PID_a"); rb1=$(rss_kib "$PID_b")
kill "$holder" 2>/dev/null || true

echo
echo "quorvanetd, $(build_info "$BUILD"), a -> b -> web in three namespaces"
echo "TCP (iperf3, ${T}s): Gbit/s, and CPU in % of one core per Gbit/s on a / b"
printf "  %-22s %8s %6s %6s\n" "" "Gbit/s" "a" "b"
printf "  %-22s %8s\n" "bare veth b -> web" "$bare1"
printf "  %-22s %8s %6s %6s\n" "TUN overlay a -> web" "$tun1" "$tun1a" "$tun1b"
printf "  %-22s %8s %6s %6s\n" "SOCKS gate, 1 stream" "$s1" "$s1a" "$s1b"
printf "  %-22s %8s %6s %6s\n" "SOCKS gate, 4 streams" "$s4" "$s4a" "$s4b"
printf "  %-22s %8s %6s %6s\n" "SOCKS gate, 16 streams" "$s16" "$s16a" "$s16b"
echo "  one SOCKS stream / TUN overlay: $(ratio "$s1" "$tun1"); 16 streams / one: $(ratio "$s16" "$s1")"
echo "stream open (curl of 1 byte, mean of 200): through the gate $open_a ms, on b directly $open_b ms," \
     "added $(python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) - float(sys.argv[2])))" "$open_a" "$open_b") ms"
echo "stream open in one process (median of 200 fetches): through the gate $fetch_a ms, on b directly" \
     "$fetch_b ms, added $(python3 -c "import sys; print('%.3f' % (float(sys.argv[1]) - float(sys.argv[2])))" "$fetch_a" "$fetch_b") ms;" \
     "the overlay's RTT (ping from a minus from b, mean) $(python3 -c "import sys; print('%.3f' % (float(sys.argv[1]) - float(sys.argv[2])))" "$rtt_a" "$rtt_b") ms"
echo "1,000 idle relays: RSS added a $(((ra1 - ra0))) KiB ($(((ra1 - ra0) / 1000)) KiB each), b $(((rb1 - rb0))) KiB ($(((rb1 - rb0) / 1000)) KiB each)"
