#!/bin/bash
# Our overlay next to the userspace overlays people run instead, on one veth pair between two
# namespaces, in one run: the bare veth (the limit), wireguard-go, nebula and two quorvanetd
# daemons, measured in turn, round after round, so that a noisy machine weighs on all alike.
# Each system keeps its defaults (its own MTU: wireguard-go 1420, nebula 1300, ours the
# network's). Per system and round: iperf3 TCP with 1 and 4 streams (received Gbit/s), UDP at
# a fixed offered rate (received Gbit/s and loss), the RTT (ping -c 200 -i 0.01: median, p99)
# idle and under a one-stream TCP load, and each side's CPU per Gbit/s in the one-stream run
# (% of one core per Gbit/s; the bare veth's is the kernel's, not counted). Then the ratios of
# ours to the best peer. Needs root; installs the peers when missing; everything it makes goes
# on exit.
#
#   bench/overlay_peers.sh [build dir]                 (default: build)
#   SECONDS_PER_RUN=5 ROUNDS=3 UDP_RATE=500M bench/overlay_peers.sh
#   SYSTEMS="bare quorvanet" bench/overlay_peers.sh    (a subset, in that order)
#   BASE_BUILD=../main/build bench/overlay_peers.sh    (also "quorvanet-base": that build's daemons)
#   BASE_BUILD=build OURS_ENV=QUORVANET_DEVICE_THREADS=both bench/overlay_peers.sh
#
# Steps: namespaces and veth; the peers' keys and configurations (wg genkey, nebula-cert); all
# four systems brought up at once, each on its own overlay subnet, and each checked with a
# ping; then ROUNDS rounds of the measurements above, one system after the other; the table.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-build}" && pwd)
QVD=$BUILD/quorvanetd
QV=$BUILD/quorvanet
T=${SECONDS_PER_RUN:-5}
ROUNDS=${ROUNDS:-3}
UDP_RATE=${UDP_RATE:-500M}
BASE=${BASE_BUILD:+$(cd "$BASE_BUILD" && pwd)}
SYSTEMS=${SYSTEMS:-bare wireguard-go nebula ${BASE:+quorvanet-base }quorvanet}
# shellcheck source=lib/measure.sh
. "$HERE/lib/measure.sh"
# shellcheck source=lib/pair.sh
. "$HERE/lib/pair.sh"

[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
[ -x "$QVD" ] && [ -x "$QV" ] || { echo "build $QVD and $QV first (cmake --build $BUILD)" >&2; exit 1; }
missing=()
for p in wireguard-go:wireguard-go wg:wireguard-tools nebula:nebula iperf3:iperf3 ping:iputils-ping python3:python3; do
    command -v "${p%%:*}" >/dev/null || missing+=("${p#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing ${missing[*]}"
    apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
fi

A=qvpeers-$$-a
B=qvpeers-$$-b
DIR=$(mktemp -d /tmp/qvpeers.XXXXXX)
WG_A=wgq$$a WG_B=wgq$$b
PIDS=()
cleanup() {
    end_pids
    pair_down "$A" "$B"
    rm -f "/var/run/wireguard/$WG_A.sock" "/var/run/wireguard/$WG_B.sock"
    rm -rf "$DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

pair_up "$A" "$B" 10.203.0
ns_of() { if [ "$1" = a ]; then echo "$A"; else echo "$B"; fi; }
# Runs a side's program in its namespace, in the background, and records its pid as PID_<key>.
spawn() {
    local key=$1 ns=$2 log=$3
    shift 3
    ip netns exec "$ns" "$@" </dev/null >"$log" 2>&1 &
    PIDS+=($!)
    eval "PID_$key=$!"
}
# Waits up to 30 s for the first answer from $2 in namespace $1.
reachable() {
    for _ in $(seq 60); do
        ip netns exec "$1" ping -n -c 1 -W 0.5 "$2" >/dev/null 2>&1 && return 0
    done
    return 1
}

# Bare veth: nothing to bring up.
ADDR_bare=10.203.0.2

# wireguard-go: one interface per side (its control socket's name is the interface's, in a
# folder all namespaces share), keys from wg, each side the other's one peer.
wireguard_up() {
    mkdir -p "$DIR/wg"
    local side ifc other addr peer_ip
    for side in a b; do
        (umask 077 && wg genkey >"$DIR/wg/$side.key")
        wg pubkey <"$DIR/wg/$side.key" >"$DIR/wg/$side.pub"
    done
    for side in a b; do
        if [ $side = a ]; then ifc=$WG_A other=b addr=10.79.0.1 peer_ip=10.203.0.2; else ifc=$WG_B other=a addr=10.79.0.2 peer_ip=10.203.0.1; fi
        spawn "wireguard_go_$side" "$(ns_of $side)" "$DIR/wg/$side.log" \
            env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go -f "$ifc"
        for _ in $(seq 300); do [ -S "/var/run/wireguard/$ifc.sock" ] && break; sleep 0.01; done
        ip netns exec "$(ns_of $side)" wg set "$ifc" private-key "$DIR/wg/$side.key" listen-port 51820 \
            peer "$(cat "$DIR/wg/$other.pub")" allowed-ips "10.79.0.0/24" endpoint "$peer_ip:51820"
        ip -n "$(ns_of $side)" addr add "$addr/24" dev "$ifc"
        ip -n "$(ns_of $side)" link set "$ifc" up
    done
}
ADDR_wireguard_go=10.79.0.2

# nebula: a CA of the run's own, one certificate per side, each side the other's static host;
# no lighthouse, every packet allowed by its firewall.
nebula_up() {
    local n=$DIR/nebula side ip peer_ip
    mkdir -p "$n"
    nebula-cert ca -name qvpeers -out-crt "$n/ca.crt" -out-key "$n/ca.key"
    for side in a b; do
        if [ $side = a ]; then ip=10.80.0.1 peer_ip=10.80.0.2; else ip=10.80.0.2 peer_ip=10.80.0.1; fi
        nebula-cert sign -ca-crt "$n/ca.crt" -ca-key "$n/ca.key" -name "$side" -ip "$ip/24" \
            -out-crt "$n/$side.crt" -out-key "$n/$side.key"
        local under=10.203.0.2
        [ $side = b ] && under=10.203.0.1
        cat >"$n/$side.yml" <<EOF
pki:
  ca: $n/ca.crt
  cert: $n/$side.crt
  key: $n/$side.key
static_host_map:
  "$peer_ip": ["$under:4242"]
lighthouse:
  am_lighthouse: false
  hosts: []
listen:
  host: 0.0.0.0
  port: 4242
tun:
  dev: nebq$side
logging:
  level: warning
firewall:
  outbound:
    - port: any
      proto: any
      host: any
  inbound:
    - port: any
      proto: any
      host: any
EOF
        spawn "nebula_$side" "$(ns_of $side)" "$n/$side.log" nebula -config "$n/$side.yml"
    done
}
ADDR_nebula=10.80.0.2

# quorvanet: a network of two members made with the owner's tools, each from the chain file
# and hinted the other's address, as bench/overlay_daemons.sh runs them. With BASE_BUILD, the
# system "quorvanet-base" is a second pair from that build (its own network, subnet and port),
# so that a change is measured against the build before it in the same sitting.
# OURS_ENV (words like NAME=VALUE) goes to the environment of "quorvanet"'s daemons only: with
# BASE_BUILD the same build, it measures a setting against the default.
#   quorvanet_up KEY QVD QV PORT POOL [NAME=VALUE...]
quorvanet_up() {
    local key=$1 qvd=$2 qv=$3 port=$4 pool=$5
    shift 5
    local owner_dir=$DIR/$key/owner side other under addr
    "$qv" network --dir "$owner_dir" --offline create --pool "$pool" bench >/dev/null 2>&1
    for side in a b; do
        mkdir -p "$DIR/$key/$side/state"
        "$qv" network --dir "$owner_dir" --offline add bench "$side" --ipv4 auto \
            --id "$("$qvd" --state-dir "$DIR/$key/$side/state" id 2>/dev/null)" >"$DIR/$key/$side.added" 2>&1
    done
    addr=$(sed -n 's/^b added (\([0-9.]*\)).*/\1/p' "$DIR/$key/b.added")
    [ -n "$addr" ] || { echo "the owner's tools gave b no IPv4 address:" >&2; cat "$DIR/$key/b.added" >&2; exit 1; }
    eval "ADDR_$key=$addr"
    for side in a b; do
        if [ $side = a ]; then other=b under=10.203.0.2; else other=a under=10.203.0.1; fi
        cp "$owner_dir/bench/chain" "$DIR/$key/$side/chain.file"
        cat >"$DIR/$key/$side/quorvanet.toml" <<EOF
chain = "$DIR/$key/$side/chain.file"

[interface]
enabled = true

[dns]
servers = []

[endpoint]
port = $port
relays = []
n0_address_lookup = false

[[hint]]
name = "$other"
direct = ["$under:$port"]
EOF
        spawn "${key}_$side" "$(ns_of $side)" "$DIR/$key/$side/log" env QUORVANET_LOG=info "$@" \
            "$qvd" --state-dir "$DIR/$key/$side/state" run --config "$DIR/$key/$side/quorvanet.toml" \
            --socket "$DIR/$key/$side/sock"
    done
}

key_of() { echo "${1//-/_}"; }
for s in $SYSTEMS; do
    case $s in
    bare) ;;
    wireguard-go) wireguard_up ;;
    nebula) nebula_up ;;
    quorvanet)
        # shellcheck disable=SC2086 # OURS_ENV is words
        quorvanet_up quorvanet "$QVD" "$QV" 7000 10.78.0.0/24 ${OURS_ENV:-}
        ;;
    quorvanet-base)
        [ -n "$BASE" ] || { echo "quorvanet-base needs BASE_BUILD" >&2; exit 2; }
        quorvanet_up quorvanet_base "$BASE/quorvanetd" "$BASE/quorvanet" 7001 10.77.0.0/24
        ;;
    *) echo "no system $s: bare, wireguard-go, nebula, quorvanet or quorvanet-base" >&2; exit 2 ;;
    esac
done
spawn iperf "$B" "$DIR/iperf.log" iperf3 -s -p "$IPERF_PORT"
for s in $SYSTEMS; do
    k=$(key_of "$s")
    eval "addr=\$ADDR_$k"
    reachable "$A" "$addr" || { echo "$s does not answer at $addr" >&2; tail -n 20 "$DIR"/*/*.log "$DIR"/*/?/log 2>/dev/null >&2; exit 1; }
done

# One system's figures: "tcp1 tcp4 udp_gbit udp_loss rtt_med rtt_p99 loaded_med cpu_a cpu_b",
# the CPU in % of one core per Gbit/s of the one-stream run.
measure() {
    local s=$1 k addr pa=0 pb=0 a0=0 b0=0 a1=0 b1=0 tcp1 tcp4 udp rtt_idle loaded
    k=$(key_of "$s")
    eval "addr=\$ADDR_$k"
    if [ "$s" != bare ]; then
        eval "pa=\$PID_${k}_a pb=\$PID_${k}_b"
        a0=$(ticks "$pa") b0=$(ticks "$pb")
    fi
    tcp1=$(iperf_tcp "$A" "$addr" 1)
    if [ "$s" != bare ]; then a1=$(ticks "$pa") b1=$(ticks "$pb"); fi
    tcp4=$(iperf_tcp "$A" "$addr" 4)
    udp=$(iperf_udp "$A" "$addr" "$UDP_RATE")
    rtt_idle=$(rtt "$A" "$addr")
    ip netns exec "$A" timeout $((T + 20)) iperf3 -c "$addr" -p "$IPERF_PORT" -t "$T" >/dev/null 2>&1 &
    local load=$!
    sleep 1
    loaded=$(rtt "$A" "$addr" | cut -d' ' -f1)
    wait "$load" || true
    local cpu_a=n/a cpu_b=n/a
    if [ "$s" != bare ]; then
        cpu_a=$(python3 -c "import sys; d,g=float(sys.argv[1]),float(sys.argv[2]); print('%.0f' % (d*100/$HZ/$T/g) if g else 'n/a')" $((a1 - a0)) "$tcp1")
        cpu_b=$(python3 -c "import sys; d,g=float(sys.argv[1]),float(sys.argv[2]); print('%.0f' % (d*100/$HZ/$T/g) if g else 'n/a')" $((b1 - b0)) "$tcp1")
    fi
    echo "$tcp1 $tcp4 $udp $rtt_idle $loaded $cpu_a $cpu_b"
}

echo
echo "quorvanetd $(build_info "$BUILD"); $(nproc) cores; ${T}s per run; UDP offered $UDP_RATE${BASE:+; base $BASE}${OURS_ENV:+; ours with $OURS_ENV}"
for r in $(seq "$ROUNDS"); do
    echo
    echo "round $r (load average $(cut -d' ' -f1-3 /proc/loadavg))"
    printf "  %-13s %7s %7s %15s %15s %11s %14s\n" "" "TCP x1" "TCP x4" "UDP Gbit/s,loss" "RTT med/p99 ms" "loaded med" "CPU/Gbit a/b"
    : >"$DIR/round"
    for s in $SYSTEMS; do
        read -r t1 t4 ug ul rm rp lm ca cb < <(measure "$s")
        echo "$s $t1 $t4 $rm" >>"$DIR/round"
        printf "  %-13s %7s %7s %15s %15s %11s %14s\n" "$s" "$t1" "$t4" "$ug,${ul}%" "$rm/$rp" "$lm" "$ca%/$cb%"
    done
    # Ours against the best peer of this round: throughput ratios, and the RTT each adds.
    python3 - "$DIR/round" <<'EOF'
import sys
rows = {l.split()[0]: l.split()[1:] for l in open(sys.argv[1])}
ours, bare = rows.get("quorvanet"), rows.get("bare")
peers = [v for k, v in rows.items() if k in ("wireguard-go", "nebula")]
if ours and peers:
    best1 = max(float(p[0]) for p in peers)
    best4 = max(float(p[1]) for p in peers)
    line = "  ours / best peer: TCP x1 %.2f, TCP x4 %.2f; our x4 / our x1 %.2f" % (
        float(ours[0]) / best1, float(ours[1]) / best4, float(ours[1]) / float(ours[0]))
    base = rows.get("quorvanet-base")
    if base:
        line += "; ours / base: TCP x1 %.2f, TCP x4 %.2f" % (
            float(ours[0]) / float(base[0]), float(ours[1]) / float(base[1]))
    if bare:
        added = lambda v: float(v[2]) - float(bare[2])
        line += "; RTT added ours %.3f ms, best peer %.3f ms" % (added(ours), min(added(p) for p in peers))
    print(line)
EOF
done
