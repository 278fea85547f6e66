#!/bin/bash
# The home router (quorvanetd with [uplink] and [lan]) next to its plain peers in the same run:
#   NAT    iperf3 h1 -> isp through rt with the router's nft table, then the daemon stopped and
#          plain forwarding (ip_forward=1 and a route back) between the same namespaces;
#   lease  the daemon's start, and link up (carrier on wan0), to "uplink configured by DHCP"
#          against dnsmasq, next to busybox udhcpc's whole run from the same interface against the
#          same dnsmasq; medians of $ROUNDS rounds;
#   SNTP   the daemon's offset against chronyd serving this host's clock from isp (DHCP option 42),
#          and one pass: the query's round trip (delay_ms), and from the lease's line to "the clock
#          is right" (the clock task's whole start, resolving included).
# The daemon runs without CAP_SYS_TIME and chronyd with -x: nothing here may set the host's clock.
# SNTP is left out when chronyd is not installed. Needs root; everything it makes goes on exit.
#
#   bench/home_router_peers.sh [build dir]          (default: build)
#   SECONDS_PER_RUN=10 ROUNDS=5 NAT_ROUNDS=3 bench/home_router_peers.sh
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-build}" && pwd)
DAEMON=$BUILD/quorvanetd
T=${SECONDS_PER_RUN:-10}
ROUNDS=${ROUNDS:-5}
NAT_ROUNDS=${NAT_ROUNDS:-3}
# shellcheck source=lib/measure.sh
. "$HERE/lib/measure.sh"
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
[ -x "$DAEMON" ] || { echo "build $DAEMON first (cmake --build $BUILD --target quorvanetd)" >&2; exit 1; }
for tool in dnsmasq iperf3 nft busybox setpriv python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
CHRONYD=$(command -v chronyd || true)

PRE=qvhr-$$
ISP=$PRE-isp RT=$PRE-rt H1=$PRE-h1
WORK=$(mktemp -d)
PIDS=()
DAEMON_PID=
cleanup() {
  [ -n "$DAEMON_PID" ] && { kill "$DAEMON_PID" 2>/dev/null && wait "$DAEMON_PID" 2>/dev/null || true; }
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  [ -f "$WORK/chronyd.pid" ] && kill "$(cat "$WORK/chronyd.pid")" 2>/dev/null || true
  for n in "$ISP" "$RT" "$H1"; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

for n in "$ISP" "$RT" "$H1"; do ip netns add "$n"; ip -n "$n" link set lo up; done
ip -n "$ISP" link add isp0 type veth peer name wan0 netns "$RT"
ip -n "$ISP" addr add 192.0.2.1/24 dev isp0
ip -n "$ISP" addr add 192.0.2.10/24 dev isp0
ip -n "$ISP" addr add 203.0.113.10/32 dev lo
ip -n "$ISP" link set isp0 up
ip -n "$RT" link add lan0 type bridge
ip -n "$RT" link add p1 type veth peer name eth0 netns "$H1"
ip -n "$RT" link set p1 master lan0
ip -n "$RT" link set p1 up
ip -n "$H1" link set eth0 up
ip -n "$H1" addr add 10.74.1.200/24 dev eth0
ip -n "$H1" route add default via 10.74.1.1

ip netns exec "$ISP" dnsmasq --no-daemon --conf-file=/dev/null --port=0 --user=root --interface=isp0 \
  --bind-interfaces --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,120 --dhcp-option=3,192.0.2.1 \
  --dhcp-option=6,192.0.2.53 --dhcp-option=42,192.0.2.10 \
  --dhcp-leasefile="$WORK/dnsmasq.leases" >"$WORK/dnsmasq.log" 2>&1 &
PIDS+=($!)
ip netns exec "$ISP" iperf3 -s -p "$IPERF_PORT" -B 203.0.113.10 >"$WORK/iperf3.log" 2>&1 &
PIDS+=($!)
if [ -n "$CHRONYD" ]; then
  cat >"$WORK/chrony.conf" <<EOF
local stratum 8
allow
bindaddress 192.0.2.10
cmdport 0
pidfile $WORK/chronyd.pid
driftfile $WORK/chrony.drift
EOF
  # -x: serve the host's clock, never adjust it.
  ip netns exec "$ISP" "$CHRONYD" -x -d -f "$WORK/chrony.conf" >"$WORK/chronyd.log" 2>&1 &
  PIDS+=($!)
fi

cat >"$WORK/quorvanet.toml" <<EOF
[endpoint]
port = 7420
relays = []
n0_address_lookup = false
[dns]
servers = []
[uplink]
interface = "wan0"
[lan]
interface = "lan0"
address = "10.74.1.1/24"
EOF
mkdir -p "/etc/netns/$RT"
private_etc_made=
[ -f "/etc/netns/$RT/resolv.conf" ] || { echo "nameserver 192.0.2.99" >"/etc/netns/$RT/resolv.conf"; private_etc_made=1; }
trap 'cleanup; [ -n "$private_etc_made" ] && rm -rf "/etc/netns/$RT"' EXIT

now() { date +%s.%N; }
# The log's own timestamp (UTC, microseconds) of the first line with $2, in epoch seconds.
log_time() {
  python3 - "$1" "$2" <<'EOF'
import sys, datetime
for line in open(sys.argv[1], errors="replace"):
    if sys.argv[2] in line:
        t = datetime.datetime.strptime(line.split()[0], "%Y-%m-%dT%H:%M:%S.%fZ")
        print("%.6f" % t.replace(tzinfo=datetime.timezone.utc).timestamp()); break
EOF
}
wait_line() { # file text seconds
  local end=$((SECONDS + $3))
  until grep -q "$2" "$1" 2>/dev/null; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.01
  done
}
# A fresh state dir each time: no lease to reuse, each start is a full DISCOVER..ACK exchange.
start_daemon() {
  local state=$WORK/dstate-$1
  rm -rf "$state"
  DLOG=$WORK/daemon-$1.log
  : >"$DLOG"
  START=$(now)
  ip netns exec "$RT" env QUORVANET_LOG=debug setpriv --bounding-set -sys_time --inh-caps -sys_time \
    "$DAEMON" --state-dir "$state" run --config "$WORK/quorvanet.toml" --socket "$WORK/run-$1/quorvanetd.sock" \
    >"$DLOG" 2>&1 &
  DAEMON_PID=$!
}
stop_daemon() {
  kill "$DAEMON_PID" 2>/dev/null || true
  wait "$DAEMON_PID" 2>/dev/null || true
  DAEMON_PID=
}
median() { python3 -c 'import sys; v=sorted(float(x) for x in sys.argv[1:]); print("%.2f" % (v[len(v)//2] if len(v)%2 else (v[len(v)//2-1]+v[len(v)//2])/2) if v else "n/a")' "$@"; }

build_info "$BUILD"

# --- SNTP and NAT, alternating over $NAT_ROUNDS rounds (a shared machine is noisy): a daemon
# with the whole house up, then the same namespaces with plain forwarding.
NW=() NP=() OFFS=() DELAYS=() PASSES=() NAT_RULES=n/a
for r in $(seq "$NAT_ROUNDS"); do
  start_daemon "nat-$r"
  wait_line "$DLOG" "the house's LAN is up" 60 || { echo "the daemon did not bring the LAN up:" >&2; cat "$DLOG" >&2; exit 1; }
  if [ -n "$CHRONYD" ] && wait_line "$DLOG" "the clock is right\|clock stepped\|the clock is not set" 20; then
    line=$(grep -m1 "the clock is right\|clock stepped\|the clock is not set" "$DLOG")
    if grep -q "the clock is right" <<<"$line"; then
      OFFS+=("$(sed -n 's/.*offset_ms=\([-0-9]*\).*/\1/p' <<<"$line")")
      DELAYS+=("$(sed -n 's/.*delay_ms=\([-0-9]*\).*/\1/p' <<<"$line")")
      a=$(log_time "$DLOG" "uplink configured by DHCP") b=$(log_time "$DLOG" "the clock is right")
      PASSES+=("$(python3 -c "print('%.1f' % (($b - $a) * 1000))")")
    else
      echo "SNTP round $r: $line" >&2
    fi
  fi
  ip netns exec "$H1" ping -c 1 -W 2 203.0.113.10 >/dev/null || { echo "h1 cannot reach isp through the router" >&2; exit 1; }
  NW+=("$(iperf_tcp "$H1" 203.0.113.10 1)")
  NAT_RULES=$(ip netns exec "$RT" nft list ruleset | grep -c . || true)
  stop_daemon

  # Plain forwarding: no table, a route back instead of masquerade.
  ip netns exec "$RT" nft flush ruleset
  ip -n "$RT" addr flush dev wan0
  ip -n "$RT" addr replace 192.0.2.2/24 dev wan0
  ip -n "$RT" addr replace 10.74.1.1/24 dev lan0
  ip -n "$RT" link set wan0 up
  ip -n "$RT" link set lan0 up
  ip -n "$RT" route replace default via 192.0.2.1
  ip netns exec "$RT" sysctl -qw net.ipv4.ip_forward=1
  ip -n "$ISP" route replace 10.74.1.0/24 via 192.0.2.2
  ip netns exec "$H1" ping -c 1 -W 2 203.0.113.10 >/dev/null || {
    echo "plain forwarding does not pass" >&2; ip -n "$RT" addr >&2; ip -n "$RT" route >&2; exit 1; }
  NP+=("$(iperf_tcp "$H1" 203.0.113.10 1)")
  ip -n "$ISP" route del 10.74.1.0/24
  ip -n "$RT" route del default
  ip -n "$RT" addr flush dev wan0
  ip -n "$RT" addr flush dev lan0
  ip netns exec "$RT" sysctl -qw net.ipv4.ip_forward=0
done
NAT_WITH=$(median "${NW[@]}") NAT_PLAIN=$(median "${NP[@]}")
SNTP_OFF=$(median "${OFFS[@]}") SNTP_DELAY=$(median "${DELAYS[@]}") SNTP_PASS=$(median "${PASSES[@]}")

# --- Lease: the daemon and udhcpc alternately from wan0, same MAC, same dnsmasq.
cat >"$WORK/udhcpc.sh" <<'EOF'
#!/bin/sh
exit 0
EOF
chmod +x "$WORK/udhcpc.sh"
QV_MS=() LU_MS=() UD_MS=()
for r in $(seq "$ROUNDS"); do
  start_daemon "lease-$r"
  if wait_line "$DLOG" "uplink configured by DHCP" 60; then
    QV_MS+=("$(python3 -c "print('%.1f' % (($(log_time "$DLOG" "uplink configured by DHCP") - $START) * 1000))")")
  else
    echo "round $r: no lease for the daemon" >&2
  fi
  stop_daemon
  ip -n "$RT" addr flush dev wan0
  # From link up: the daemon started on a link without carrier, which it waits for (up to 5 s).
  ip -n "$ISP" link set isp0 down
  start_daemon "link-$r"
  sleep 2
  up=$(now)
  ip -n "$ISP" link set isp0 up
  if wait_line "$DLOG" "uplink configured by DHCP" 60; then
    LU_MS+=("$(python3 -c "print('%.1f' % (($(log_time "$DLOG" "uplink configured by DHCP") - $up) * 1000))")")
  else
    echo "round $r: no lease for the daemon after link up" >&2
  fi
  stop_daemon
  ip -n "$RT" addr flush dev wan0
  s=$(now)
  if ip netns exec "$RT" busybox udhcpc -i wan0 -n -q -f -t 5 -T 2 -s "$WORK/udhcpc.sh" >"$WORK/udhcpc-$r.log" 2>&1; then
    e=$(now)
    UD_MS+=("$(python3 -c "print('%.1f' % (($e - $s) * 1000))")")
  else
    echo "round $r: no lease for udhcpc" >&2
  fi
done
QV_MED=$(median "${QV_MS[@]}")
UD_MED=$(median "${UD_MS[@]}")
LU_MED=$(median "${LU_MS[@]}")

echo
printf '%-8s %-34s %-34s %s\n' item quorvanetd peer ratio
printf '%-8s %-34s %-34s %s\n' NAT "$NAT_WITH Gbit/s (nft, $NAT_RULES lines)" "$NAT_PLAIN Gbit/s (plain forwarding)" \
  "$(ratio "$NAT_WITH" "$NAT_PLAIN")"
printf '%-8s %-34s %-34s %s\n' lease "median $QV_MED ms (start->lease)" "median $UD_MED ms (udhcpc)" \
  "$(ratio "$QV_MED" "$UD_MED")"
printf '%-8s %-34s %-34s %s\n' lease "median $LU_MED ms (link up->lease)" "median $UD_MED ms (udhcpc)" \
  "$(ratio "$LU_MED" "$UD_MED")"
printf '%-8s %-34s %-34s\n' SNTP "median offset_ms=$SNTP_OFF delay_ms=$SNTP_DELAY" "chronyd -x (host clock)"
printf '%-8s %-34s\n' "" "median lease->clock right $SNTP_PASS ms"
echo "NAT rounds (Gbit/s): nft ${NW[*]}; plain ${NP[*]}"
echo "SNTP rounds: offset_ms ${OFFS[*]}; delay_ms ${DELAYS[*]}; lease->clock right ms ${PASSES[*]}"
echo "lease rounds (ms): quorvanetd from start ${QV_MS[*]}; from link up ${LU_MS[*]}; udhcpc ${UD_MS[*]}"
