#!/usr/bin/env bash
# The README's "Two machines" steps, run as a user follows them, end in a ping. Three namespaces
# (relay, laptop, server) share one bridge; the code blocks of that section are read from the
# README and run on the machine they are meant for, each line as written but for what cannot be
# the same here: the relay's host name becomes its address on the bridge, /home/<owner> the
# owner's home folder of this run, the placeholders what the steps before printed. The programs
# come first on PATH; `sudo` and `systemctl` are stand-ins (sudo runs the command, systemctl
# starts the daemon as its unit does); each machine's configuration, state directory and API
# socket are its own, through the programs' QUORVANET_CONFIG, QUORVANET_STATE_DIR and
# QUORVANET_SOCKET, so nothing of this host's /etc, /var/lib or /run is used.
#
# A changed block fails the test until its copy below is updated (and, where a step is new, how it
# is run): the README's steps must stay the ones that work.
#
# Exit 0: passed; 77: skipped (not root, or a program missing); else failed.
# Usage: readme_two_machines_test.sh README QUORVANETD QUORVANET QUORVANET-RELAY
set -uo pipefail

readme=$1 qvd=$2 qv=$3 qvr=$4

if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: needs root: the test makes network namespaces and a bridge"
  exit 77
fi
command -v ip >/dev/null || { echo "SKIP: ip (iproute2) is missing"; exit 77; }

# The section's code blocks as this test runs them, in order, each ended by a line "--".
expected_blocks() {
  cat <<'EOF'
quorvanet-relay --listen 0.0.0.0:3340 --name relay.example.net
--
[endpoint]
relays = ["http://relay.example.net:3340/"]
lookup = ["http://relay.example.net:3340/"]
--
quorvanet network create --pool 10.77.0.0/24 home
quorvanet network add home laptop --id "$(sudo quorvanetd id)" --ipv4 auto
--
quorvanet network add home server --id <the second machine's id> --ipv4 auto
--
sudo quorvanet join <the ticket>
quorvanet ping laptop
--
EOF
}
# What the section's text says to run besides its blocks, each exactly so, in backticks.
expected_inline=(
  'systemctl enable --now quorvanetd'
  'quorvanetd id'
  'chain = "/home/<owner>/.config/quorvanet/networks/home/chain"'
  'sudo systemctl restart quorvanetd'
)

# The section "## Two machines", up to the next heading of its level.
section() { awk '/^## /{p = ($0 == "## Two machines")} p' "$readme"; }
# Its indented code blocks without their indent, each ended by "--": a block starts with an
# indented line after a blank one and goes on over blank lines to the next text that is not
# indented.
blocks() {
  section | awk '
    /^    / { if (inb || blank) { for (; held > 0; held--) print ""; inb = 1; print substr($0, 5) } blank = 0; next }
    /^[ \t]*$/ { blank = 1; if (inb) held++; next }
    { if (inb) print "--"; inb = 0; held = 0; blank = 0 }
    END { if (inb) print "--" }'
}

section_text=$(section)
[[ -n $section_text ]] || { echo "FAIL: $readme has no section \"## Two machines\""; exit 1; }
if ! block_diff=$(diff <(expected_blocks) <(blocks)); then
  echo "FAIL: the code blocks of the README's \"Two machines\" changed (< this test's copy, > the README):"
  echo "$block_diff"
  echo "Check that the steps still work, then update expected_blocks in $0 (and how it runs a new step)."
  exit 1
fi
for text in "${expected_inline[@]}"; do
  if ! grep -qF -- "\`$text\`" <<<"$section_text"; then
    echo "FAIL: the README's \"Two machines\" no longer says \`$text\`; update expected_inline in $0"
    exit 1
  fi
done
mapfile -t lines < <(blocks)
# Block n (from 0) as lines, from the README.
block() {
  local n=$1 i=0 line
  for line in "${lines[@]}"; do
    if [[ $line == -- ]]; then
      i=$((i + 1))
      continue
    fi
    ((i == n)) && printf '%s\n' "$line"
  done
}

tag=qvreadme$$
ns_relay=$tag-relay
made_ns=()
relay_pid=
dir=$(mktemp -d /tmp/qvreadme.XXXXXX)
chmod 755 "$dir"

# Ends what this run started, by process id: each daemon a stand-in started (not our child, so
# only while its command line still names this run's folder, which no other process's does), and
# the relay; then the namespaces.
ours() { grep -qF "$dir" "/proc/$1/cmdline" 2>/dev/null; }
cleanup() {
  local pid m pids=()
  for m in laptop server; do
    [[ -f $dir/$m/pids ]] && mapfile -t -O "${#pids[@]}" pids <"$dir/$m/pids"
  done
  for pid in "${pids[@]}"; do ours "$pid" && kill -TERM "$pid" 2>/dev/null; done
  [[ -n $relay_pid ]] && kill -TERM "$relay_pid" 2>/dev/null
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do ours "$pid" || break; sleep 0.1; done
    ours "$pid" && kill -KILL "$pid" 2>/dev/null
  done
  [[ -n $relay_pid ]] && wait "$relay_pid" 2>/dev/null
  for ns in "${made_ns[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Says what failed, with the steps run so far and the logs, on standard error (a step whose
# output is read may be what failed).
failed() {
  {
    echo "FAIL: $*"
    echo "--- the steps as run:"
    cat "$dir/transcript" 2>/dev/null
    local f
    for f in "$dir/relay.log" "$dir/laptop/log" "$dir/server/log"; do
      [[ -f $f ]] || continue
      echo "--- ${f#"$dir"/}:"
      tail -n 40 "$f"
    done
  } >&2
  exit 1
}

# The bridge in the relay's namespace, the relay at 10.79.0.1 on it; laptop .2 and server .3,
# each by a veth pair whose other end is a port of the bridge.
ip netns add "$ns_relay" || failed "cannot make the namespace $ns_relay"
made_ns+=("$ns_relay")
ip -n "$ns_relay" link set lo up
if ! { ip -n "$ns_relay" link add br0 type bridge && ip -n "$ns_relay" addr add 10.79.0.1/24 dev br0 &&
  ip -n "$ns_relay" link set br0 up; }; then
  failed "cannot make the bridge"
fi
relay_ip=10.79.0.1
n=2
for m in laptop server; do
  ip netns add "$tag-$m" || failed "cannot make the namespace $tag-$m"
  made_ns+=("$tag-$m")
  ip -n "$tag-$m" link set lo up
  if ! { ip link add eth0 netns "$tag-$m" type veth peer name "to-$m" netns "$ns_relay" &&
    ip -n "$ns_relay" link set "to-$m" master br0 up && ip -n "$tag-$m" addr add "10.79.0.$n/24" dev eth0 &&
    ip -n "$tag-$m" link set eth0 up; }; then
    failed "cannot join $m to the bridge"
  fi
  n=$((n + 1))
done

# The programs by their names, and the stand-ins.
bin=$dir/bin
mkdir -p "$bin"
ln -s "$qvd" "$bin/quorvanetd"
ln -s "$qv" "$bin/quorvanet"
ln -s "$qvr" "$bin/quorvanet-relay"
cat >"$bin/sudo" <<'EOF'
#!/usr/bin/env bash
# sudo, as the test's stand-in: the test runs as root already; the machine's paths stay set.
exec "$@"
EOF
cat >"$bin/systemctl" <<'EOF'
#!/usr/bin/env bash
# systemctl, as the test's stand-in for the unit quorvanetd: its ExecStart with this machine's
# paths, started in the background; ready once the daemon answers on its socket, as the unit's
# READY=1 says. Every daemon started is listed in $QV_MACHINE/pids, the running one in pid.
set -uo pipefail
start() {
  mkdir -p "$QUORVANET_STATE_DIR" "$(dirname "$QUORVANET_SOCKET")"
  quorvanetd --state-dir "$QUORVANET_STATE_DIR" run --config "$QUORVANET_CONFIG" \
    --socket "$QUORVANET_SOCKET" </dev/null >>"$QV_MACHINE/log" 2>&1 &
  local pid=$!
  echo "$pid" >"$QV_MACHINE/pid"
  echo "$pid" >>"$QV_MACHINE/pids"
  for _ in $(seq 300); do
    quorvanet status >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "systemctl (stand-in): quorvanetd did not come up; see $QV_MACHINE/log" >&2
  return 1
}
stop() {
  local pid
  pid=$(cat "$QV_MACHINE/pid" 2>/dev/null) || return 0
  kill -TERM "$pid" 2>/dev/null
  # The unit's TimeoutStopSec.
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && { echo "systemctl (stand-in): quorvanetd did not stop" >&2; return 1; }
  rm -f "$QV_MACHINE/pid"
}
case "$*" in
"enable --now quorvanetd" | "start quorvanetd") start ;;
"restart quorvanetd") stop && start ;;
"stop quorvanetd") stop ;;
*)
  echo "systemctl (stand-in): '$*' is not a step it knows" >&2
  exit 1
  ;;
esac
EOF
chmod 755 "$bin/sudo" "$bin/systemctl"

owner_home=$dir/laptop/home/owner
for m in laptop server; do
  mkdir -p "$dir/$m/etc/quorvanet" "$dir/$m/home/owner"
done

# The machine's paths, as its programs take them instead of the system's.
config_of() { echo "$dir/$1/etc/quorvanet/quorvanet.toml"; }
# Runs one line of the README on machine m (laptop, server), as a shell runs it there; the line
# and what it printed go to the transcript, its standard output also to ours.
on() {
  local m=$1 line=$2 out status
  echo "$m\$ $line" >>"$dir/transcript"
  out=$(ip netns exec "$tag-$m" env -i PATH="$bin:/usr/sbin:/usr/bin:/sbin:/bin" HOME="$dir/$m/home/owner" \
    QUORVANET_CONFIG="$(config_of "$m")" QUORVANET_STATE_DIR="$dir/$m/var/lib/quorvanet" \
    QUORVANET_SOCKET="$dir/$m/run/quorvanet/quorvanetd.sock" QV_MACHINE="$dir/$m" \
    ${TSAN_OPTIONS:+TSAN_OPTIONS="$TSAN_OPTIONS"} bash -c "$line" 2>&1)
  status=$?
  [[ -z $out ]] && return $status
  printf '%s\n' "$out" >>"$dir/transcript"
  printf '%s\n' "$out"
  return $status
}
# The substitutions: the relay's host name, the owner's home, and the placeholders set so far.
second_id='' ticket=''
substituted() {
  local s=$1
  s=${s//"relay.example.net"/"$relay_ip"}
  s=${s//"/home/<owner>"/"$owner_home"}
  [[ -n $second_id ]] && s=${s//"<the second machine's id>"/"$second_id"}
  [[ -n $ticket ]] && s=${s//"<the ticket>"/"$ticket"}
  if [[ $s =~ \<[a-z][^\>]*\> ]]; then
    echo "FAIL: a placeholder this test does not fill: ${BASH_REMATCH[0]}" >&2
    return 1
  fi
  printf '%s\n' "$s"
}
# Runs block n's lines on machine m, each substituted; fails at the first that fails.
run_block() {
  local n=$1 m=$2 line cmd
  while IFS= read -r line; do
    cmd=$(substituted "$line") || failed "block $n: $line"
    on "$m" "$cmd" || failed "on $m, \`$cmd\` failed"
  done < <(block "$n")
}

# On the public host: the relay, in the background (it is a service).
read -r relay_line < <(block 0)
relay_cmd=$(substituted "$relay_line") || exit 1
echo "relay\$ $relay_cmd" >>"$dir/transcript"
ip netns exec "$ns_relay" env -i PATH="$bin:/usr/bin:/bin" ${TSAN_OPTIONS:+TSAN_OPTIONS="$TSAN_OPTIONS"} \
  bash -c "exec $relay_cmd" </dev/null >>"$dir/relay.log" 2>&1 &
relay_pid=$!
for _ in $(seq 300); do
  grep -qs "relay serving" "$dir/relay.log" && break
  kill -0 "$relay_pid" 2>/dev/null || break
  sleep 0.1
done
grep -qs "relay serving" "$dir/relay.log" || failed "the relay did not come up: \`$relay_cmd\`"

# On both machines, the configuration block; then the daemons start.
for m in laptop server; do
  substituted "$(block 1)" >"$(config_of "$m")" || exit 1
done
for m in laptop server; do on "$m" "systemctl enable --now quorvanetd" || failed "$m's daemon did not start"; done

# The owner, on the laptop: the network, the laptop listed; its daemon takes the chain.
run_block 2 laptop
chain_line=$(substituted "${expected_inline[2]}") || exit 1
chain_file=${chain_line#chain = \"}
chain_file=${chain_file%\"}
[[ -f $chain_file ]] || failed "the owner's chain is not where the README says: $chain_file"
# A key of the file's top level: before its first table.
{
  echo "$chain_line"
  cat "$(config_of laptop)"
} >"$dir/config.new" && mv "$dir/config.new" "$(config_of laptop)"
on laptop "sudo systemctl restart quorvanetd" || failed "the laptop's daemon did not restart"

# The server's id goes to the owner, who lists it through the laptop's daemon: the ticket.
second_id=$(on server "sudo quorvanetd id") || failed "the server has no id"
[[ -n $second_id ]] || failed "\`sudo quorvanetd id\` printed nothing on the server"
added=$(run_block 3 laptop) || exit 1
ticket=$(grep -o 'qvjoin[A-Za-z0-9]*' <<<"$added" | tail -n 1)
[[ -n $ticket ]] || failed "\`quorvanet network add home server\` printed no ticket: $added"

# On the server: the join, and the ping that ends the steps, which an answer from the laptop ends.
last=$(run_block 4 server) || exit 1
grep -q "^pong from laptop " <<<"$last" || failed "\`quorvanet ping laptop\` had no answer from the laptop"
echo "--- the steps as run:"
cat "$dir/transcript"
echo "ok: the README's \"Two machines\" steps end in \`quorvanet ping laptop\` answering"
