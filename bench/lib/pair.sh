# Two namespaces joined by one veth pair, for the benchmarks (sourced, not run).
#
#   pair_up A B SUBNET       namespaces A and B, veth-b in A at SUBNET.1/24, veth-a in B at
#                            SUBNET.2/24 (SUBNET like 10.202.0), loopback up in both
#   pair_down A B            removes both namespaces, whatever is left in them
#   end_pids                 ends the processes in the array PIDS (started by the script) and
#                            waits for them

pair_up() {
    ip netns add "$1"
    ip netns add "$2"
    ip link add veth-b netns "$1" type veth peer name veth-a netns "$2"
    ip -n "$1" addr add "$3.1/24" dev veth-b
    ip -n "$2" addr add "$3.2/24" dev veth-a
    for ns in "$1" "$2"; do ip -n "$ns" link set lo up; done
    ip -n "$1" link set veth-b up
    ip -n "$2" link set veth-a up
}

pair_down() {
    ip netns del "$1" 2>/dev/null || true
    ip netns del "$2" 2>/dev/null || true
}

end_pids() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
}
