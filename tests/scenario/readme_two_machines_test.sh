#!/usr/bin/env bash
# The README's "Two machines" steps, run as a user runs them: the commands of the section's code
# blocks, in order, each as written, with only what names this machine substituted: the relay's
# host name by the public namespace's address, /home/<owner> by the owner's folder here, the two
# placeholders by what the earlier steps printed, and the programs, `sudo` and `systemctl` by
# functions that run the programs of this build in the machine's namespace with its own state
# folder, configuration and socket. Two machines and the relay's host hang on one bridge:
#
#   [laptop] 10.<n>.0.2 --+
#   [server] 10.<n>.0.3 --+-- bridge -- [public host] 10.<n>.0.10: quorvanet-relay
#
# A step that the section no longer holds, or holds in another form, fails the test: the README
# and this script change together. Exit 0: the ping answered; 77: skipped (not root); else failed.
#
# Usage: readme_two_machines_test.sh README QUORVANETD QUORVANET QUORVANET-RELAY
set -uo pipefail

readme=$1
QVD=$2 QV=$3 QVR=$4
# The owner's folder follows HOME, as on a machine where nobody set it elsewhere.
unset XDG_CONFIG_HOME
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: needs root: the test makes network namespaces"
  exit 77
fi

tag="qvreadme-$$"
net=$((60 + $$ % 100))
relay_ip="10.$net.0.10"
dir=$(mktemp -d /tmp/qvreadme.XXXXXX)
chmod 755 "$dir"
declare -A pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  for ns in laptop server pub; do ip netns del "$tag-$ns" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  local m
  for m in laptop server; do
    echo "--- log of $m:"
    tail -n 40 "$dir/$m/log" 2>/dev/null
  done
  echo "--- log of the relay:"
  tail -n 20 "$dir/relay.log" 2>/dev/null
  exit 1
}

# The section's code blocks, one line each (indented by four spaces in the README), in order.
section=$(awk '/^## Two machines$/ {on = 1; next} /^## / {on = 0} on' "$readme")
[[ -n $section ]] || fail "README has no section \"## Two machines\""
mapfile -t steps < <(printf '%s\n' "$section" | sed -n 's/^    //p')
expect_step() {
  local at=$1 want=$2
  [[ ${steps[$at]:-} == "$want" ]] || fail "README \"Two machines\" step $((at + 1)) reads '${steps[$at]:-}', not '$want'"
}
expect_step 0 "quorvanet-relay --listen 0.0.0.0:3340 --name relay.example.net"
expect_step 1 "[endpoint]"
expect_step 2 'relays = ["http://relay.example.net:3340/"]'
expect_step 3 'lookup = ["http://relay.example.net:3340/"]'
expect_step 4 "quorvanet network create --pool 10.77.0.0/24 home"
expect_step 5 'quorvanet network add home laptop --id "$(sudo quorvanetd id)" --ipv4 auto'
expect_step 6 "quorvanet network add home server --id <the second machine's id> --ipv4 auto"
expect_step 7 "sudo quorvanet join <the ticket>"
expect_step 8 "quorvanet ping laptop"
((${#steps[@]} == 9)) || fail "README \"Two machines\" has ${#steps[@]} command lines, this test knows 9"
# The steps given in the text: starting the daemons, the chain line, the restart.
for phrase in '`systemctl enable --now quorvanetd`' \
  '`chain = "/home/<owner>/.config/quorvanet/networks/home/chain"`' '`sudo systemctl restart quorvanetd`'; do
  grep -qF -- "$phrase" <<<"$section" || fail "README \"Two machines\" no longer says $phrase"
done
host() { sed "s/relay\.example\.net/$relay_ip/g" <<<"$1"; }

# The machines.
ip netns add "$tag-pub" && ip -n "$tag-pub" link set lo up &&
  ip -n "$tag-pub" link add br0 type bridge && ip -n "$tag-pub" link set br0 up &&
  ip -n "$tag-pub" addr add "$relay_ip/24" dev br0 || fail "cannot make the public host"
octet=2
for m in laptop server; do
  ns="$tag-$m"
  ip netns add "$ns" && ip -n "$ns" link set lo up &&
    ip link add "qvr$$${m:0:1}" netns "$ns" type veth peer name "qvr$$${m:0:1}p" netns "$tag-pub" &&
    ip -n "$ns" link set "qvr$$${m:0:1}" name eth0 && ip -n "$ns" addr add "10.$net.0.$octet/24" dev eth0 &&
    ip -n "$ns" link set eth0 up && ip -n "$tag-pub" link set "qvr$$${m:0:1}p" master br0 &&
    ip -n "$tag-pub" link set "qvr$$${m:0:1}p" up || fail "cannot make the machine $m"
  mkdir -p "$dir/$m/state" "$dir/$m/home"
  octet=$((octet + 1))
done

# The programs as the README calls them, on machine $machine (its namespace, state, configuration,
# socket; the owner's home on the laptop).
machine=
sudo() { "$@"; }
quorvanetd() { ip netns exec "$tag-$machine" "$QVD" --state-dir "$dir/$machine/state" "$@"; }
quorvanet() {
  HOME=$dir/$machine/home ip netns exec "$tag-$machine" \
    "$QV" --socket "$dir/$machine/quorvanetd.sock" "$@"
}
quorvanet-relay() { ip netns exec "$tag-pub" "$QVR" "$@" </dev/null >>"$dir/relay.log" 2>&1 & pids[relay]=$!; }
systemctl() {
  local p=${pids[$machine]:-}
  if [[ -n $p ]]; then
    kill "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  fi
  rm -f "$dir/$machine/quorvanetd.sock"
  QUORVANET_LOG=info ip netns exec "$tag-$machine" "$QVD" --state-dir "$dir/$machine/state" run \
    --config "$dir/$machine/quorvanet.toml" --socket "$dir/$machine/quorvanetd.sock" </dev/null \
    >>"$dir/$machine/log" 2>&1 &
  pids[$machine]=$!
  local n
  for ((n = 0; n < 300; n++)); do
    [[ -S $dir/$machine/quorvanetd.sock ]] && quorvanet status >/dev/null 2>&1 && return 0
    kill -0 "${pids[$machine]}" 2>/dev/null || break
    sleep 0.1
  done
  fail "the daemon of $machine did not come up"
}
run_step() {
  local line
  line=$(host "$1")
  echo "$machine\$ $line"
  eval "$line"
}

# On the public host.
run_step "${steps[0]}"
for ((n = 0; n < 300; n++)); do grep -qs "relay serving" "$dir/relay.log" && break; sleep 0.1; done
grep -qs "relay serving" "$dir/relay.log" || fail "the relay did not come up"

# Both machines' configuration, and their daemons.
for machine in laptop server; do
  host "$(printf '%s\n' "${steps[@]:1:3}")" >"$dir/$machine/quorvanet.toml"
  run_step "systemctl enable --now quorvanetd"
done

# The owner, on the laptop: the network, the laptop listed, its daemon pointed at the chain.
machine=laptop
run_step "${steps[4]}" || fail "the network was not made"
run_step "${steps[5]}" || fail "the laptop was not listed"
chain="$dir/laptop/home/.config/quorvanet/networks/home/chain"
[[ -f $chain ]] || fail "no chain at $chain"
# A top-level key: before the configuration's first table.
{
  echo "chain = \"$chain\""
  cat "$dir/laptop/quorvanet.toml"
} >"$dir/laptop/quorvanet.toml.new" && mv "$dir/laptop/quorvanet.toml.new" "$dir/laptop/quorvanet.toml"
run_step "sudo systemctl restart quorvanetd"

# The server's id goes to the owner, who lists it through the laptop's daemon.
machine=server
# shellcheck disable=SC2033 # sudo is the function above
server_id=$(sudo quorvanetd id) || fail "quorvanetd id failed on the server"
machine=laptop
added=$(run_step "${steps[6]//<the second machine\'s id>/$server_id}" 2>&1) || fail "the server was not listed: $added"
echo "$added"
ticket=$(grep -o 'qvjoin[A-Za-z0-9]*' <<<"$added" | tail -n 1)
[[ -n $ticket ]] || fail "listing the server printed no join ticket"

# On the server.
machine=server
run_step "${steps[7]//<the ticket>/$ticket}" || fail "the join failed"
for ((n = 0; n < 30; n++)); do
  if out=$(run_step "${steps[8]}" 2>&1); then
    echo "$out"
    echo "ok: the README's two machines ping each other"
    exit 0
  fi
  sleep 1
done
echo "$out"
fail "the ping did not answer"
