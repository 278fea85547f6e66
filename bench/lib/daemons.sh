# The daemons of one network for the benchmarks (sourced, not run). The caller sets QVD and QV
# (the two programs), DIR (its scratch folder) and PIDS (the processes it ends at exit).
#
#   bench_checks TOOL...           root, both programs built, each TOOL on PATH
#   owner ARGS...                  the owner's tools, offline, their store in DIR/owner
#   network_of POOL NAME...        the network "bench" on POOL with these members, each one's key
#                                  in DIR/NAME/state; DIR/NAME.added holds what the tools said
#   overlay_ipv4 NAME              the member's IPv4 address as the tools gave it
#   member_config NAME TOP HINT... DIR/NAME/quorvanet.toml: the chain, then TOP (routes, roles),
#                                  the TUN, port 7000, no relays, and a hint for each HINT
#                                  (name=address, on port 7000)
#   daemon_start NAME NAMESPACE [NAME=VALUE...]
#                                  NAME's daemon in NAMESPACE (with that environment), its log
#                                  DIR/NAME/log, its control socket DIR/NAME/sock; its pid goes
#                                  to PIDS and PID_NAME

bench_checks() {
    [ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
    [ -x "$QVD" ] && [ -x "$QV" ] || { echo "build $QVD and $QV first (cmake --build $(dirname "$QVD"))" >&2; exit 1; }
    for p in "$@"; do
        command -v "$p" >/dev/null || { echo "needs $p (scripts/bootstrap --test)" >&2; exit 1; }
    done
}

owner() { "$QV" network --dir "$DIR/owner" --offline "$@"; }

network_of() {
    local pool=$1 n
    shift
    owner create --pool "$pool" bench >/dev/null 2>&1
    for n in "$@"; do
        mkdir -p "$DIR/$n/state"
        owner add bench "$n" --id "$("$QVD" --state-dir "$DIR/$n/state" id 2>/dev/null)" --ipv4 auto \
            >"$DIR/$n.added" 2>&1
    done
}

# From "b added (10.78.0.2) at height 2"; fails, saying why, when the tools gave none.
overlay_ipv4() {
    local addr
    addr=$(sed -n "s/^$1 added (\([0-9.]*\)).*/\1/p" "$DIR/$1.added")
    [ -n "$addr" ] || { echo "the owner's tools gave $1 no IPv4 address:" >&2; cat "$DIR/$1.added" >&2; exit 1; }
    echo "$addr"
}

member_config() {
    local n=$1 top=$2 hint
    shift 2
    cp "$DIR/owner/bench/chain" "$DIR/$n/chain.file"
    {
        printf 'chain = "%s"\n%s\n' "$DIR/$n/chain.file" "$top"
        printf '[interface]\nenabled = true\n\n[endpoint]\nport = 7000\nrelays = []\nn0_address_lookup = false\n'
        for hint in "$@"; do
            printf '\n[[hint]]\nname = "%s"\ndirect = ["%s:7000"]\n' "${hint%%=*}" "${hint#*=}"
        done
    } >"$DIR/$n/quorvanet.toml"
}

daemon_start() {
    local n=$1 ns=$2
    shift 2
    QUORVANET_LOG=info ip netns exec "$ns" env "$@" "$QVD" --state-dir "$DIR/$n/state" run \
        --config "$DIR/$n/quorvanet.toml" --socket "$DIR/$n/sock" </dev/null >"$DIR/$n/log" 2>&1 &
    PIDS+=($!)
    eval "PID_$n=$!"
}
