#!/bin/bash
# One node and four peers: five quorvanetd daemons, each in its own namespace, all on one bridge
# (in a sixth namespace), members of one network. First one peer alone sends to the node (iperf3
# TCP, one stream), then all four at once: the aggregate the node receives, each peer's share,
# and the node's CPU, per thread. Needs root; everything it makes goes on exit.
#
#   bench/overlay_node.sh [build dir]      (default: build)
#   SECONDS_PER_RUN=5 ROUNDS=3 bench/overlay_node.sh
#   BASE_BUILD=../main/build bench/overlay_node.sh     (each round that build's daemons first)
#   BASE_BUILD=build OURS_ENV=QUORVANET_DEVICE_THREADS=both bench/overlay_node.sh
#
# With BASE_BUILD, every round runs the five daemons of that build ("base"), then those of the
# build measured ("ours"), on the same namespaces and state, so that a change is measured against
# the build before it in one sitting; OURS_ENV (words like NAME=VALUE) goes to the environment of
# "ours"' daemons only (with BASE_BUILD the same build: a setting against the default).
#
# Steps: the bridge and the five namespaces; the network from the owner's tools; then per round
# and per variant: the daemons, each hinted every other's address, and a ping from each peer to
# the node; the lone run; the four at once; the daemons stopped. The table, and ours / base.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-build}" && pwd)
QVD=$BUILD/quorvanetd
QV=$BUILD/quorvanet
T=${SECONDS_PER_RUN:-5}
ROUNDS=${ROUNDS:-1}
BASE=${BASE_BUILD:+$(cd "$BASE_BUILD" && pwd)}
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
done
for n in p1 p2 p3 p4; do
    ip netns exec "$(ns n)" iperf3 -s -p "$((5400 + ${n#p}))" >/dev/null 2>&1 &
    PIDS+=($!)
done

# The five daemons of quorvanetd $1, with the environment words $2...; then each peer's ping to
# the node.
UP=()
nodes_up() {
    local qvd=$1 n ok
    shift
    UP=()
    for n in "${NAMES[@]}"; do
        QVD=$qvd daemon_start "$n" "$(ns "$n")" "$@"
        UP+=("$(eval echo "\$PID_$n")")
    done
    for n in p1 p2 p3 p4; do
        ok=0
        for _ in $(seq 60); do
            if ip netns exec "$(ns "$n")" ping -n -c 1 -W 1 "$node4" >/dev/null 2>&1; then ok=1; break; fi
            sleep 0.5
        done
        [ $ok = 1 ] || { echo "$n does not reach the node at $node4" >&2; tail -n 20 "$DIR"/*/log >&2; exit 1; }
    done
}
# Ends the daemons nodes_up started (by their ids) and takes them off PIDS.
nodes_down() {
    local p q keep=()
    for p in "${UP[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${UP[@]}"; do wait "$p" 2>/dev/null || true; done
    for q in "${PIDS[@]}"; do
        for p in "${UP[@]}"; do [ "$q" = "$p" ] && continue 2; done
        keep+=("$q")
    done
    PIDS=("${keep[@]}")
    UP=()
}

# Received Gbit/s of one stream from peer $1 to the node's server for it.
send_from() {
    ip netns exec "$(ns "$1")" timeout $((T + 20)) iperf3 -c "$node4" -p "$((5400 + ${1#p}))" -t "$T" -J |
        python3 -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9))'
}

# One variant's run: lone, four at once, the node's CPU; its line of the table in $DIR/table.
measure() {
    local label=$1 lone n0 tn0 n1 threads n shares=() wait_for summary
    lone=$(send_from p1)
    n0=$(ticks "$PID_n")
    tn0=$(thread_ticks "$PID_n")
    for n in p1 p2 p3 p4; do send_from "$n" >"$DIR/$n.gbit" & done
    wait_for=$(jobs -p | tail -n 4)
    # shellcheck disable=SC2086
    wait $wait_for || true
    n1=$(ticks "$PID_n")
    threads=$(thread_cpu "$tn0" "$(thread_ticks "$PID_n")")
    for n in p1 p2 p3 p4; do shares+=("$(cat "$DIR/$n.gbit" 2>/dev/null || echo n/a)"); done
    summary=$(python3 - "$lone" "${shares[@]}" <<'EOF'
import sys
lone, shares = float(sys.argv[1]), [float(s) for s in sys.argv[2:] if s != "n/a"]
if shares:
    total = sum(shares)
    mean = total / len(shares)
    spread = max(abs(s - mean) / mean for s in shares) * 100 if mean else 0
    print("%.2f %.2f %.0f%%" % (total, total / lone if lone else 0, spread))
else:
    print("n/a n/a n/a")
EOF
    )
    echo "$label|$lone|${shares[*]}|$summary|$(((n1 - n0) * 100 / HZ / T))%|$threads|$(cut -d' ' -f1 /proc/loadavg)" >>"$DIR/table"
}

: >"$DIR/table"
for r in $(seq "$ROUNDS"); do
    if [ -n "$BASE" ]; then
        nodes_up "$BASE/quorvanetd"
        measure "$r base"
        nodes_down
    fi
    # shellcheck disable=SC2086 # OURS_ENV is words
    nodes_up "$QVD" ${OURS_ENV:-}
    measure "$r ours"
    nodes_down
done

echo
echo "quorvanetd, $(build_info "$BUILD")${BASE:+; base $BASE}${OURS_ENV:+; ours with $OURS_ENV}"
echo "a node and four peers on one bridge; $(nproc) cores; TCP (iperf3, one stream each, ${T}s) to the node, Gbit/s"
echo "round variant | one alone | four at once | aggregate, x one alone, farthest share from the mean | node CPU (of one core) | its busiest threads | load"
while IFS='|' read -r label lone shares summary cpu threads load; do
    echo "$label | $lone | $shares | $summary | $cpu | $threads| $load"
done <"$DIR/table"
if [ -n "$BASE" ]; then
    echo "ours / base, aggregate of the four:"
    for r in $(seq "$ROUNDS"); do
        b=$(awk -F'|' -v l="$r base" '$1 == l { split($4, a, " "); print a[1] }' "$DIR/table")
        o=$(awk -F'|' -v l="$r ours" '$1 == l { split($4, a, " "); print a[1] }' "$DIR/table")
        echo "  round $r: $(ratio "$o" "$b")"
    done
fi
