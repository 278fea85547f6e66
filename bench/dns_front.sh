#!/usr/bin/env bash
# The network's DNS front against dnsmasq and unbound on one veth pair, in one run: dnsperf
# (-c 8 -T 4 -l $T) from the client namespace, over UDP and TCP, on a file of 200 names that
# every server answers from its own records (so the front answers from its cache after the
# first round), then the front's miss path: 100,000 unique names, each asked once. Prints qps,
# mean and p99 latency (dnsperf's), and each server's CPU per 100k answers.
#   sudo bench/dns_front.sh BUILD_DIR      (root: namespaces; T=10 by default)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/pair.sh"
. "$here/lib/measure.sh"
build=${1:?usage: dns_front.sh BUILD_DIR}
T=${T:-10}
command -v dnsperf >/dev/null || { echo "dnsperf is missing (scripts/bootstrap --test)"; exit 1; }
front=$build/bench/bench_dns_front
[ -x "$front" ] || { echo "$front is missing: build bench_dns_front"; exit 1; }
unbound=$(bash "$here/../scripts/test-peers" unbound 2>/dev/null | sed -n 's/^unbound=//p') || true

S=qvbd-s$$ C=qvbd-c$$ W=$(mktemp -d)
PIDS=()
cleanup() { end_pids; pair_down "$S" "$C"; rm -rf "$W"; }
trap cleanup EXIT
pair_up "$S" "$C" 10.203.0
build_info "$build"

for i in $(seq 1 200); do echo "n$i.bench.test A"; done >"$W/hot"
for i in $(seq 1 100000); do echo "u$i.miss.test A"; done >"$W/cold"

# dnsmasq: its own records for both zones, on loopback (the front's here) and on the veth.
ip netns exec "$S" dnsmasq --conf-file=/dev/null --user=root --keep-in-foreground --port=5353 \
    --listen-address=127.0.0.1,10.203.0.1 --bind-interfaces --no-resolv --no-hosts --local-ttl=300 \
    --address=/bench.test/192.0.2.1 --address=/miss.test/192.0.2.2 --cache-size=10000 &
PIDS+=($!)
dnsmasq_pid=$!
if [ -n "$unbound" ]; then
    cat >"$W/unbound.conf" <<CONF
server:
  username: ""
  chroot: ""
  directory: "$W"
  pidfile: ""
  use-syslog: no
  interface: 10.203.0.1@5354
  num-threads: 4
  so-reuseport: yes
  access-control: 10.203.0.0/24 allow
  local-zone: "bench.test." redirect
  local-data: "bench.test. 300 IN A 192.0.2.1"
CONF
    ip netns exec "$S" "$unbound" -d -c "$W/unbound.conf" &
    PIDS+=($!)
    unbound_pid=$!
fi
ip netns exec "$S" "$front" veth-b 10.203.0.1 127.0.0.1:5353 >"$W/front.out" 2>&1 &
PIDS+=($!)
front_pid=$!
sleep 1
grep -q answering "$W/front.out" || { cat "$W/front.out"; exit 1; }

# "qps mean-ms p99-ms cpu-ticks-per-100k" of one dnsperf run against PORT with FILE.
perf() {
    local port=$1 file=$2 pid=$3 extra=${4:-} t0 t1 out
    t0=$(ticks "$pid")
    out=$(ip netns exec "$C" dnsperf -s 10.203.0.1 -p "$port" -d "$file" -c 8 -T 4 -l "$T" -S 0 $extra 2>&1 || true)
    t1=$(ticks "$pid")
    python3 - "$t0" "$t1" "$HZ" <<PY "$out"
import re, sys
t0, t1, hz = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
text = sys.argv[4]
qps = float(re.search(r"Queries per second:\s+([\d.]+)", text).group(1))
lat = re.search(r"Average Latency \(s\):\s+([\d.]+).*?\(min ([\d.]+), max ([\d.]+)\)", text)
sd = re.search(r"Latency StdDev \(s\):\s+([\d.]+)", text)
done = float(re.search(r"Queries completed:\s+(\d+)", text).group(1))
mean = float(lat.group(1)) * 1000
p99 = (float(lat.group(1)) + 2.33 * float(sd.group(1))) * 1000 if sd else float("nan")
cpu = (t1 - t0) / hz / done * 100000 if done else float("nan")
print("%.0f qps  mean %.3f ms  p99~ %.3f ms  cpu %.2f s/100k" % (qps, mean, p99, cpu))
PY
}

echo "hot names (200), UDP:"
echo "  front (cache):  $(perf 53 "$W/hot" "$front_pid")"
echo "  dnsmasq:        $(perf 5353 "$W/hot" "$dnsmasq_pid")"
[ -n "$unbound" ] && echo "  unbound x4:     $(perf 5354 "$W/hot" "$unbound_pid")"
echo "hot names (200), TCP:"
echo "  front (cache):  $(perf 53 "$W/hot" "$front_pid" "-m tcp")"
echo "  dnsmasq:        $(perf 5353 "$W/hot" "$dnsmasq_pid" "-m tcp")"
[ -n "$unbound" ] && echo "  unbound x4:     $(perf 5354 "$W/hot" "$unbound_pid" "-m tcp")"
echo "unique names (miss path), UDP, each asked once:"
echo "  front -> dnsmasq: $(perf 53 "$W/cold" "$front_pid" "-n 1")"
echo "  dnsmasq alone:    $(perf 5353 "$W/cold" "$dnsmasq_pid" "-n 1")"
echo "front RSS: $(awk '/VmRSS/ {print $2 " kB"}' /proc/$front_pid/status)"
kill -INT "$front_pid"; wait "$front_pid" 2>/dev/null || true
grep -E "cache|upstream" "$W/front.out" || true
