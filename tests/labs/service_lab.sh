#!/usr/bin/env bash
# Service control as a user runs it, one case per run, in the exit lab: four network namespaces
# joined through `isp`, which routes between them. `a` is the device: the systemd lab runs in its
# namespace, with the installed quorvanetd under the installed unit. `b` is an exit member, its
# daemon run directly, with ip_forward and a masquerade on its uplink as an exit's operator sets
# them up. `web` (203.0.113.10) serves HTTP and logs each client's address: 10.91.1.2 when a's
# traffic leaves by a's own uplink, 10.91.2.2 when it went through b. The network is made with the
# owner's tools offline, b announces both default routes, and a routes both through b. An nft
# counter in a counts the packets to web that leave by a's own uplink.
# Exit 0: passed; 77: skipped, saying why; else failed.
#
# Usage: service_lab.sh CASE BUILD_DIR
set -uo pipefail

case_name=$1
build=$(cd "$2" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=systemd_lab.sh
source "$here/systemd_lab.sh"
lab_skip_unless_possible
for tool in curl strace setpriv useradd; do
  command -v "$tool" >/dev/null || lab_skip "$tool is missing: run scripts/bootstrap --test"
done
python=$(command -v /usr/bin/python3 || command -v python3) || lab_skip "python3 is missing"
[[ -x $build/quorvanetd && -x $build/quorvanet ]] || { echo "no quorvanetd or quorvanet in $build"; exit 1; }

QVD=$build/quorvanetd
QV=$build/quorvanet
tag=qvsl$$
ns_a=$tag-a ns_b=$tag-b ns_isp=$tag-isp ns_web=$tag-web
work=$(mktemp -d /tmp/qvsl.XXXXXX)
chmod 755 "$work"
web_ip=203.0.113.10
a_ip=10.91.1.2
b_ip=10.91.2.2
b_pid=
web_pid=
ping_pid=
# Where a's daemon keeps its state and reads its configuration and chain file, inside the lab.
a_state=/var/lib/quorvanet
a_config=/etc/quorvanet/quorvanet.toml
a_chain=/etc/quorvanet/chain

cleanup() {
  local pid
  for pid in $ping_pid $b_pid $web_pid; do
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  lab_end
  local ns
  for ns in $ns_a $ns_b $ns_isp $ns_web; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

failures=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAIL: $what"
    failures=$((failures + 1))
  fi
}
# Compares two texts, showing both when they differ.
same() {
  [[ $1 == "$2" ]] && return 0
  printf -- '--- got:\n%s\n--- wanted:\n%s\n' "$1" "$2"
  return 1
}
eventually() {
  local n
  for ((n = 0; n < 300; n++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
logs() {
  echo "--- a's journal:"
  lab_in journalctl -u quorvanetd --no-pager --no-hostname -n 60 2>&1
  echo "--- b's log:"
  tail -n 40 "$work/b/log"
}
finish() {
  ((failures == 0)) && exit 0
  logs
  exit 1
}

# The tool inside the lab, as root there; its standard output and error together, and its
# status in `rc`.
qv_a() {
  out=$(lab_in quorvanet "$@" 2>&1)
  rc=$?
}
qv_b() { "$QV" --socket "$work/b/quorvanetd.sock" "$@"; }

# --- the network --------------------------------------------------------------------------------
# One end in namespace $1 named $2 with address $3, the other in isp named $4 with address $5.
uplink() {
  ip link add "$2" netns "$1" type veth peer name "$4" netns "$ns_isp" || return 1
  ip -n "$1" addr add "$3" dev "$2"
  ip -n "$ns_isp" addr add "$5" dev "$4"
  ip -n "$1" link set "$2" up
  ip -n "$ns_isp" link set "$4" up
}
make_network() {
  local ns
  for ns in $ns_a $ns_b $ns_isp $ns_web; do
    ip netns add "$ns" || return 1
    ip -n "$ns" link set lo up
  done
  uplink "$ns_a" wan "$a_ip/24" to-a 10.91.1.1/24 || return 1
  uplink "$ns_b" wan "$b_ip/24" to-b 10.91.2.1/24 || return 1
  uplink "$ns_web" eth0 "$web_ip/24" to-web 203.0.113.1/24 || return 1
  ip -n "$ns_a" route add default via 10.91.1.1
  ip -n "$ns_b" route add default via 10.91.2.1
  ip -n "$ns_web" route add default via 203.0.113.1
  ip netns exec "$ns_isp" sysctl -q -w net.ipv4.ip_forward=1
  ip netns exec "$ns_b" sysctl -q -w net.ipv4.ip_forward=1
  ip netns exec "$ns_b" nft -f - <<EOF || return 1
table ip qvexit {
  chain post {
    type nat hook postrouting priority 100; policy accept;
    oifname "wan" masquerade
  }
}
EOF
  ip netns exec "$ns_a" nft -f - <<EOF || return 1
table ip qvlab {
  counter own_uplink {
  }
  chain out {
    type filter hook output priority 0; policy accept;
    oifname "wan" ip daddr $web_ip counter name "own_uplink"
  }
}
EOF
  mkdir -p "$work/web"
  ip netns exec "$ns_web" "$python" -u -m http.server --bind "$web_ip" --directory "$work/web" 80 \
    </dev/null >"$work/web.log" 2>&1 &
  web_pid=$!
}
own_uplink_packets() {
  ip netns exec "$ns_a" nft list counter ip qvlab own_uplink | grep -o 'packets [0-9]*' | cut -d' ' -f2
}
own_uplink_zero() { ip netns exec "$ns_a" nft reset counter ip qvlab own_uplink >/dev/null; }

# One GET from a (from the lab, as a user there would run curl); true when web logged it as
# coming from $1.
curl_from_a_seen_as() {
  local before
  before=$(grep -c 'GET /' "$work/web.log")
  lab_in curl -s -o /dev/null --max-time 2 "http://$web_ip/" || return 1
  [[ $(grep 'GET /' "$work/web.log" | sed -n "$((before + 1))p" | cut -d' ' -f1) == "$1" ]]
}
# The lines of a's rule sets at the default route's priorities, 29037 to 29042.
closed_rules() {
  { ip -n "$ns_a" -4 rule; ip -n "$ns_a" -6 rule; } | grep -E '^(2903[7-9]|2904[0-2]):'
}
no_closed_rules() {
  local r
  r=$(closed_rules)
  [[ -z $r ]] && return 0
  echo "$r"
  return 1
}

# --- the overlay --------------------------------------------------------------------------------
owner() { "$QV" network --dir "$work/owner" --offline "$@"; }
node_config() {
  local peer=$1 peer_ip=$2
  cat <<EOF
announce_interval = 1
chain = "$3"

[interface]
enabled = true

[endpoint]
port = 7000
relays = []
n0_address_lookup = false

[[hint]]
name = "$peer"
direct = ["$peer_ip:7000"]
EOF
}
make_overlay() {
  mkdir -p "$work/owner" "$work/b/state"
  owner create --pool 10.77.0.0/24 lab >/dev/null 2>&1 || return 1
  local a_id b_id
  a_id=$(lab_in quorvanetd --state-dir "$a_state" id 2>/dev/null) || return 1
  b_id=$("$QVD" --state-dir "$work/b/state" id 2>/dev/null) || return 1
  owner add lab a --id "$a_id" --ipv4 auto >/dev/null || return 1
  owner add lab b --id "$b_id" --ipv4 auto >/dev/null || return 1
  owner routes lab b --exit >/dev/null || return 1
  cp "$work/owner/lab/chain" "$work/b/chain"
  {
    node_config a "$a_ip" "$work/b/chain"
    printf '\n[forwarding]\nenabled = true\n\n[dns]\nservers = []\n'
  } >"$work/b/quorvanet.toml"
  lab_in mkdir -p "$(dirname "$a_config")" "$(dirname "$a_chain")"
  lab_in sh -c "cat >$a_chain" <"$work/owner/lab/chain"
  a_config_text | lab_in sh -c "cat >$a_config"
  QUORVANET_LOG=info ip netns exec "$ns_b" "$QVD" --state-dir "$work/b/state" run \
    --config "$work/b/quorvanet.toml" --socket "$work/b/quorvanetd.sock" </dev/null >>"$work/b/log" 2>&1 &
  b_pid=$!
  eventually b_answers || { echo "b's daemon did not come up"; tail -n 30 "$work/b/log"; return 1; }
}
b_answers() { qv_b status >/dev/null 2>&1; }
a_goes_through_b() { curl_from_a_seen_as "$b_ip"; }
# a's configuration, which a case may define anew before lab_up: both default routes through b.
a_config_text() {
  node_config b "$b_ip" "$a_chain"
  printf '\n[[route]]\nprefix = "0.0.0.0/0"\nvia = ["b"]\n'
  printf '\n[[route]]\nprefix = "::/0"\nvia = ["b"]\n'
  printf '\n[dns]\nservers = []\n'
}
ping_b() { qv_a ping b -c 1 && [[ $rc == 0 ]]; }

# The lab with a's daemon running under its unit and a's traffic to web going through b.
lab_up() {
  make_network || { echo "the exit lab's network could not be made"; exit 1; }
  lab_start "$ns_a" "$build" || exit 1
  lab_journald || { echo "journald did not start in the lab"; exit 1; }
  make_overlay || { echo "the overlay could not be made"; exit 1; }
  ${before_start:-true}
  lab_in systemctl start quorvanetd || { logs; exit 1; }
  eventually "${a_up:-a_goes_through_b}" || { echo "a is not up: ${a_up:-a_goes_through_b} fails"; logs; exit 1; }
}

# --- an attached device, made by hand ------------------------------------------------------------
# a made an attached device the way `attach` leaves one: the member's configuration kept as
# quorvanet.toml.member, its membership put aside, an attached configuration in place. The
# attached daemon cannot run in this build, so its unit is left stopped.
config=/etc/quorvanet/quorvanet.toml
access=$(printf 'ab%.0s' {1..32})
attached_text=$'[access]\nnetwork = "'$access$'"\n'
sum_of() { lab_in sh -c "sha256sum <$1"; }
make_attached() {
  member_sum=$(sum_of "$config")
  lab_in systemctl stop quorvanetd
  lab_in cp "$config" "$config.member"
  lab_in quorvanetd --state-dir /var/lib/quorvanet put-aside >/dev/null || { echo "put-aside failed"; exit 1; }
  printf '%s' "$attached_text" | lab_in sh -c "cat >$config"
  attached_sum=$(sum_of "$config")
  network=$(lab_in ls /var/lib/quorvanet/left | sed 's/\.chain$//')
}
# A stand-in for the attached device's service: a notify unit that says READY=1 and waits.
standin=qvlab-standin-$$
make_standin() {
  printf '%s\n' '[Service]' 'Type=notify' 'NotifyAccess=all' \
    'ExecStart=/bin/sh -c "systemd-notify --ready; exec sleep infinity"' |
    lab_in sh -c "cat >/etc/systemd/system/$standin.service"
  lab_in systemctl daemon-reload
  lab_in systemctl start "$standin"
}

stopped_text='Kelvora is stopped: this computer uses its own connection. `sudo quorvanet start` starts it again, and so does restarting the computer.'
started_text='Kelvora is starting: in a few seconds `quorvanet status` shows it, and your traffic goes through the exit again.'
is_active_says() { [[ $(lab_in systemctl is-active quorvanetd) == "$1" ]]; }
# The unit's run: its main pid and invocation id, which a start would change.
unit_run() { lab_in systemctl show -p MainPID -p InvocationID --value quorvanetd | tr '\n' ' '; }
# systemd counts every start towards the unit's start limit, and the lab's own `systemctl start`
# after failed ones would be refused: it clears the count first, as the tool does.
unit_start() {
  lab_in systemctl reset-failed quorvanetd
  lab_in systemctl start quorvanetd
}

case $case_name in
StopAndStart)
  lab_up
  qv_a stop
  check "\`quorvanet stop\` prints the stopped text" same "$out" "$stopped_text"
  check "the stop succeeds" test "$rc" = 0
  check "systemctl is-active quorvanetd says inactive" is_active_says inactive
  check "a holds no rule at 29037-29042" no_closed_rules
  check "curl from a reaches web, which logs a's own address" eventually curl_from_a_seen_as "$a_ip"
  qv_a stop
  check "a second stop says it was not running, then the stopped text" same "$out" \
    "Kelvora was not running."$'\n'"$stopped_text"
  check "the second stop (and its reset) succeeds" test "$rc" = 0

  qv_a start
  check "\`quorvanet start\` prints the starting text" same "$out" "$started_text"
  check "the start succeeds" test "$rc" = 0
  check "systemctl is-active quorvanetd says active" is_active_says active
  # Asked once, at once: the start returned after the daemon's READY=1.
  qv_a status
  check "\`quorvanet status\` answers at once" test "$rc" = 0
  check "\`quorvanet status\` shows a as a member of the network" grep -q "member *a, chain height" <<<"$out"
  check "the unit is the installed one, of Type=notify" same \
    "$(lab_in systemctl show -p FragmentPath -p Type --value quorvanetd | tr '\n' ' ')" \
    "notify /usr/local/lib/systemd/system/quorvanetd.service "
  check "web logs b's address again" eventually a_goes_through_b
  before=$(unit_run)
  qv_a start
  check "a second start prints only that it runs already" same "$out" "Kelvora is running already."
  check "and runs no start: the unit's run is the same" same "$(unit_run)" "$before"
  finish
  ;;

RestartKeepsTrafficClosed)
  lab_up
  # A ping every 50 ms throughout each restart; what leaves by a's own uplink is counted.
  restart_with_pings() {
    own_uplink_zero
    ip netns exec "$ns_a" ping -n -i 0.05 "$web_ip" >"$work/ping.$1" 2>&1 &
    ping_pid=$!
    sleep 0.5
    shift
    "$@"
    eventually a_goes_through_b
    local through=$?
    sleep 0.5
    kill -INT "$ping_pid"
    wait "$ping_pid"
    ping_pid=
    return $through
  }
  told() { qv_a restart; }
  check "the pings answer through b again after \`quorvanet restart\`" restart_with_pings told told
  check "\`quorvanet restart\` prints restarted quorvanetd" same "$out" "restarted quorvanetd"
  check "and succeeds" test "$rc" = 0
  told_count=$(own_uplink_packets)
  echo "packets to web on a's own uplink through \`quorvanet restart\`: $told_count"
  check "none left by a's own uplink: the rules stayed through the stop" test "$told_count" = 0
  check "the pings were answered before and after" grep -q "bytes from $web_ip" "$work/ping.told"
  # Not told, the daemon's stop takes its rules out, and the start brings them back a moment
  # later: a ping every 50 ms leaks a few packets in that moment, or, on a quick machine, none
  # in one restart; up to three are tried.
  plain() { lab_in systemctl restart quorvanetd; }
  for tries in 1 2 3; do
    restart_with_pings plain plain || { echo "FAIL: the pings do not answer through b after \`systemctl restart\`"; failures=$((failures + 1)); break; }
    plain_count=$(own_uplink_packets)
    echo "packets to web on a's own uplink through \`systemctl restart quorvanetd\` ($tries): $plain_count"
    ((plain_count > 0)) && break
  done
  check "an untold restart lets pings out by a's own uplink meanwhile" test "$plain_count" -gt 0
  finish
  ;;

KeepClosed)
  lab_up
  qv_a keep-closed
  check "keep-closed on a, whose default route goes through the overlay" same "$out" \
    "the next stop, within a minute, is a restart: what fails closed stays until the next start replaces it"
  qv_a --json keep-closed
  check "its --json says fails_closed true" grep -q '"fails_closed":true' <<<"$out"
  out=$(qv_b keep-closed 2>&1)
  check "keep-closed on b, the exit, keeps nothing" same "$out" \
    "the next stop, within a minute, is a restart; nothing fails closed now, so nothing is kept"
  finish
  ;;

AFailedStartAfterTheNoticeResets)
  lab_up
  dropin() {
    lab_in mkdir -p /etc/systemd/system/quorvanetd.service.d
    echo $'[Service]\nExecStartPre=/bin/false' | lab_in sh -c 'cat >/etc/systemd/system/quorvanetd.service.d/fail.conf'
    lab_in systemctl daemon-reload
  }
  dropin
  reset_ran() { lab_in grep -q 'execve("[^"]*", \["[^"]*quorvanetd", "reset"' /tmp/execs; }
  out=$(lab_in strace -f -qq -z -e trace=execve -o /tmp/execs quorvanet restart 2>&1)
  rc=$?
  check "the failed start's status is 1" test "$rc" = 1
  check "\`quorvanetd reset\` ran after it" reset_ran
  check "the failure says reset gave the computer its connection back" grep -q \
    '^quorvanet: `quorvanetd reset` gave the computer its own connection back meanwhile: systemctl start quorvanetd failed: Job for quorvanetd.service failed' \
    <<<"$out"
  [[ $failures == 0 ]] || echo "$out"
  check "a holds no rule at 29037-29042 afterwards" no_closed_rules
  check "curl from a reaches web by a's own uplink" eventually curl_from_a_seen_as "$a_ip"

  # The daemon's socket out of reach: it is not told, so its own stop takes the rules out, and
  # nothing is reset after the failed start.
  lab_in rm /etc/systemd/system/quorvanetd.service.d/fail.conf
  lab_in systemctl daemon-reload
  unit_start
  eventually a_goes_through_b || { echo "a's traffic does not go through b again"; logs; exit 1; }
  dropin
  lab_in mv /run/quorvanet/quorvanetd.sock /run/quorvanet/away.sock
  # strace (quiet, into a file of its own) lists the programs it starts.
  out=$(lab_in strace -f -qq -z -e trace=execve -o /tmp/execs quorvanet restart 2>"$work/err")
  rc=$?
  err=$(cat "$work/err")
  check "no \`quorvanetd reset\` runs after the failed start" eval '! reset_ran'
  check "and the start was tried" lab_in grep -q '"systemctl", "start", "quorvanetd"' /tmp/execs
  check "the note that nothing is kept closed, on standard output" grep -q \
    '^note: the running daemon keeps nothing closed through this restart (' <<<"$out"
  check "the failed start's status is 1" test "$rc" = 1
  check "the failure is systemctl's, with no reset" grep -q \
    '^quorvanet: systemctl start quorvanetd failed: Job for quorvanetd.service failed' <<<"$err"
  [[ $failures == 0 ]] || printf '%s\n%s\n' "$out" "$err"
  check "a holds no rule at 29037-29042 afterwards" no_closed_rules
  finish
  ;;

DetachReturnsToTheNetworkLeft)
  lab_up
  # a made an attached device the way `attach` leaves one: the member's configuration kept as
  # quorvanet.toml.member, its membership put aside, an attached configuration in place. The
  # attached daemon cannot run in this build, so no service runs now.
  make_attached
  qv_a detach
  check "detach succeeds" test "$rc" = 0
  first=$(sed -n 1p <<<"$out")
  check "it says what it put back first" grep -q "^put back: network .*'s chain, in " <<<"$first"
  check "then where the attachment's configuration is kept, then the no-service line" same "$(sed -n '2,$p' <<<"$out")" \
    "the attachment's configuration is kept in $config.attached: \`quorvanet attach <ticket>\` moves this device forward again (\`quorvanet status\` says where it is)
detached from network $access's routers: a member again in $config, which quorvanetd takes at its next start (no service runs it here now)"
  check "the configuration is the member's text byte for byte" same "$(sum_of "$config")" "$member_sum"
  check "the .member copy is gone" eval "! lab_in test -e $config.member"
  check "the attached text is kept" same "$(lab_in cat "$config.attached"; echo .)" "$attached_text."
  check "the stored chain is back, and nothing is kept aside" eval \
    "lab_in test -f /var/lib/quorvanet/chain && ! lab_in test -e /var/lib/quorvanet/left/$network.chain"
  qv_a start
  check "quorvanet start starts the member again" test "$rc" = 0
  qv_a status
  check "\`quorvanet status\` shows a as a member of the network" grep -q "member *a, chain height" <<<"$out"
  check "\`quorvanet ping b\` answers" eventually ping_b
  finish
  ;;

ReportUnderJournald)
  # a's state and configuration in a tester's home folder, the unit pointed there by a drop-in.
  a_state=/home/tester/state a_config=/home/tester/quorvanet.toml a_chain=/home/tester/chain
  report_unit() {
    lab_in mkdir -p /etc/systemd/system/quorvanetd.service.d
    printf '%s\n' '[Service]' 'ExecStart=' \
      "ExecStart=/usr/local/sbin/quorvanetd --state-dir $a_state run --config $a_config --socket /run/quorvanet/quorvanetd.sock" \
      'ProtectHome=no' 'ReadWritePaths=/home/tester' |
      lab_in sh -c 'cat >/etc/systemd/system/quorvanetd.service.d/home.conf'
    lab_in systemctl daemon-reload
    lab_in useradd -M -d /home/tester -s /bin/sh tester
  }
  before_start=report_unit
  lab_up
  eventually ping_b || { echo "a does not reach b: $out"; logs; exit 1; }
  # A reload of a broken edit puts the configuration's path into the daemon's journal.
  lab_in sh -c "cp $a_config $a_config.good && echo '[broken' >>$a_config"
  lab_in systemctl reload quorvanetd
  journal_names_home() { lab_in journalctl -u quorvanetd --no-pager | grep -q "reload failed.*/home/tester/"; }
  eventually journal_names_home || { echo "the daemon's journal does not name the configuration's path"; logs; exit 1; }
  lab_in mv "$a_config.good" "$a_config"
  # The headings of a report in order, each after an empty line.
  headings() { grep -B1 '^== ' <<<"$1" | grep -v '^--$' | paste -d'|' - - | sed 's/|/ /'; }
  section() { sed -n "/^== $2\$/,/^== /p" <<<"$1" | sed '1d;/^== /d;/^$/d'; }

  out=$(lab_in quorvanet report 2>&1)
  rc=$?
  check "the report's status is 0" test "$rc" = 0
  check "its title" grep -qE "^Kelvora report, [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} UTC. It contains this computer's IP addresses: " \
    <<<"$(head -n 1 <<<"$out")"
  check "the sections, each after an empty line" same "$(headings "$out")" \
    " == system
 == status
 == network check
 == peers
 == ping b
 == log (quorvanetd, the last hour)"
  pretty=$(sed -n 's/^PRETTY_NAME="\(.*\)"$/\1/p' /etc/os-release)
  check "== system names the os" grep -qxF "os         $pretty" <<<"$(section "$out" system)"
  check "and the kernel as uname -srm gives it" grep -qxF "kernel     $(lab_in uname -srm)" <<<"$(section "$out" system)"
  check "and the resolvers" grep -q "^resolvers  " <<<"$(section "$out" system)"
  check "== status shows a as a member" grep -q "member *a, chain height" <<<"$(section "$out" status)"
  # As `quorvanet status` prints it, but for what changes from one moment to the next.
  steady() { grep -v '^quorvanetd .*, up \|^counters \|^dropped '; }
  check "== status is what \`quorvanet status\` prints" same "$(section "$out" status | steady)" \
    "$(lab_in quorvanet status | sed '/^$/d' | steady)"
  check "== ping b has three answers" test "$(section "$out" 'ping b' | grep -c '^pong from b ')" = 3
  check "== log has the daemon's journal lines" grep -q "overlay up" <<<"$(section "$out" 'log (quorvanetd, the last hour)')"
  check "the full report names the home folder" grep -q /home/tester <<<"$out"
  [[ $failures == 0 ]] || echo "$out"

  private=$(lab_in strace -qq -e trace=write -o /tmp/writes env SUDO_USER=tester HOME=/root quorvanet report --private)
  rc=$?
  check "the private report's status is 0" test "$rc" = 0
  check "it is written once, at the end" same "$(lab_in grep -c '^write(1, ' /tmp/writes)" 1
  check "no /home/tester is left in it" eval '! grep -q /home/tester <<<"$private"'
  # shellcheck disable=SC2088 # the tilde is the text looked for
  check "~ stands in its place, also in the log" grep -q '~/quorvanet.toml' <<<"$(section "$private" 'log (quorvanetd, the last hour)')"
  resolvers=$(lab_in sh -c "sed -n 's/^nameserver[[:space:]]*//p' /etc/resolv.conf")
  # shellcheck disable=SC2086
  check "an independent scanner finds no address in it but the resolvers" \
    "$python" "$here/addresses_outside.py" $resolvers <<<"$private"
  [[ $failures == 0 ]] || echo "$private"

  lab_in systemctl stop quorvanetd
  out=$(lab_in quorvanet report 2>&1)
  rc=$?
  check "with the daemon stopped the report's status is 0" test "$rc" = 0
  check "its sections: system, status, log" same "$(headings "$out")" \
    " == system
 == status
 == log (quorvanetd, the last hour)"
  check "== status says it cannot reach the daemon" grep -qE '^cannot reach quorvanetd at .*: .* \(is it running\?\)$' \
    <<<"$(section "$out" status)"
  out=$(lab_in setpriv --reuid=tester --regid=tester --clear-groups env HOME=/home/tester quorvanet report 2>&1)
  check "as a user outside the journal's groups the log is not readable" same \
    "$(section "$out" 'log (quorvanetd, the last hour)')" "not readable (run the report with sudo), or empty"
  [[ $failures == 0 ]] || echo "$out"

  # Without PRETTY_NAME in /etc/os-release (a file bound over it in a private mount namespace)
  # and with a stand-in sw_vers on PATH; then without either.
  lab_in sh -c 'mkdir -p /tmp/osr/bin && echo NAME=x >/tmp/osr/os-release &&
    printf "%s\n" "#!/bin/sh" "case \$1 in -productName) echo macOS;; -productVersion) echo 14.5;; -buildVersion) echo 23F79;; esac" >/tmp/osr/bin/sw_vers &&
    chmod +x /tmp/osr/bin/sw_vers'
  os_line() {
    lab_in unshare --mount sh -c "mount --bind /tmp/osr/os-release /etc/os-release && PATH=$1 quorvanet report" 2>&1 |
      grep '^os '
  }
  check "os from sw_vers" same "$(os_line "/tmp/osr/bin:/usr/local/bin:/usr/bin:/bin")" "os         macOS 14.5 (23F79)"
  check "os unknown without either" same "$(os_line "/usr/local/bin:/usr/bin:/bin")" "os         unknown"
  finish
  ;;

DetachWithAServiceAndItsUndo)
  lab_up
  make_attached
  make_standin
  # A stored chain in the state directory beforehand: put-back refuses to replace it.
  lab_in cp "/var/lib/quorvanet/left/$network.chain" /var/lib/quorvanet/chain
  out=$(lab_in quorvanet detach --unit "$standin" 2>"$work/err")
  rc=$?
  err=$(cat "$work/err")
  check "the refused put-back's status is 1" test "$rc" = 1
  check "the error: the service started again over the refusal" grep -q \
    "^quorvanet: $standin was started again: quorvanetd could not put the kept chain back, in /var/lib/quorvanet: ." \
    <<<"$(sed -n 1p <<<"$err")"
  check "then, on a line of its own, that the device stays attached" same "$(sed -n '2,$p' <<<"$err")" \
    "this device stays attached to network $access's routers: its configuration is as it was, in $config"
  check "the configuration is the attached text byte for byte" same "$(sum_of "$config")" "$attached_sum"
  check "no .attached copy is left beside it" eval "! lab_in test -e $config.attached"
  check "the .member copy stays" lab_in test -f "$config.member"
  check "the stand-in service runs again" lab_in systemctl is-active --quiet "$standin"
  [[ $failures == 0 ]] || printf '%s\n%s\n' "$out" "$err"

  lab_in rm /var/lib/quorvanet/chain
  out=$(lab_in quorvanet detach --unit "$standin" 2>&1)
  rc=$?
  check "without the planted chain detach succeeds" test "$rc" = 0
  check "its last line names the service restarted with it" same "$(tail -n 1 <<<"$out")" \
    "detached from network $access's routers: a member again, $standin restarted with it"
  check "the configuration is the member's text byte for byte" same "$(sum_of "$config")" "$member_sum"
  [[ $failures == 0 ]] || echo "$out"
  finish
  ;;

DetachKilledAtEachStepFinishes)
  lab_up
  # The member's configuration without its chain file: the stored chain is its only way back.
  lab_in sed -i '/^chain = /d' "$config"
  lab_in systemctl restart quorvanetd
  make_standin
  # Each step as the detach meets it (strace -f shows them): the `.attached` copy's write, the
  # configuration's rename, then its fourth and fifth child, put-back and the service's start.
  # strace traces the tool alone and kills it on entering that call, before the call is done.
  steps=(
    "the .attached write|-P $config.attached.tmp -e trace=openat -e inject=openat:signal=KILL"
    "the configuration's rename|-P $config.new -e trace=rename -e inject=rename:signal=KILL"
    "put-back's start|-e trace=clone3 -e inject=clone3:signal=KILL:when=4"
    "the service's start|-e trace=clone3 -e inject=clone3:signal=KILL:when=5")
  whole_text() { [[ $1 == "$attached_sum" || $1 == "$member_sum" ]]; }
  for step in "${steps[@]}"; do
    what=${step%%|*}
    read -ra how <<<"${step#*|}"
    make_attached
    lab_in systemctl start "$standin"
    lab_in strace -o /dev/null -qq "${how[@]}" quorvanet detach --unit "$standin" >/dev/null 2>&1
    rc=$?
    check "killed at $what (status $rc)" test "$rc" = 137
    now=$(sum_of "$config")
    check "after a kill at $what the configuration is the attached or the member text, whole" \
      whole_text "$now"
    # What finishes it, as a user goes on: the detach again; where that finds nothing to detach
    # from (the chain is back, the service's start was all that was left), the start.
    qv_a detach --unit "$standin"
    if [[ $rc != 0 && $out == *"this node is not attached"* ]]; then
      echo "  the detach again says: $out"
      qv_a start --unit "$standin"
    fi
    check "after a kill at $what, running it again finishes (status $rc)" test "$rc" = 0
    check "after a kill at $what, the configuration is the member's text" same "$(sum_of "$config")" "$member_sum"
    check "after a kill at $what, the stored chain is back" lab_in test -f /var/lib/quorvanet/chain
    check "after a kill at $what, nothing is kept aside" eval "! lab_in test -e /var/lib/quorvanet/left/$network.chain"
    [[ $failures == 0 ]] || { echo "$out"; break; }
    # Back to a member whose daemon runs, for the next step.
    lab_in systemctl stop "$standin"
    lab_in rm -f "$config.attached" "$config.member"
    unit_start
  done
  finish
  ;;

WhatIsRefusedAndWhy)
  lab_up
  lab_in useradd -M -s /bin/sh tester
  # As tester, under strace (run as root, so that it sees every program the tool starts).
  as_tester() {
    out=$(lab_in strace -f -qq -z -e trace=execve -o /tmp/execs setpriv --reuid=tester --regid=tester --clear-groups \
      quorvanet "$@" 2>&1)
    rc=$?
    # The programs it started, each as its argument list.
    started=$(lab_in sh -c "grep -o 'execve(\"[^\"]*\", \[[^]]*\]' /tmp/execs | sed 's/^[^[]*\[//; s/\]\$//' | grep -v '^\"setpriv\"\|^\"quorvanet\"'")
  }
  for verb in stop start; do
    as_tester "$verb"
    check "\`quorvanet $verb\` as another user: status 1" test "$rc" = 1
    check "\`quorvanet $verb\` as another user says it needs administrator rights" same "$out" \
      "quorvanet: it needs administrator rights: sudo quorvanet $verb"
    check "\`quorvanet $verb\` as another user starts no program" same "$started" ""
  done
  # A user's systemctl asks systemd through the system bus.
  if lab_dbus; then
    as_tester restart
    check "\`quorvanet restart\` as another user: status 1" test "$rc" = 1
    check "\`quorvanet restart\` as another user says it needs administrator rights" same "$out" \
      "quorvanet: restarting quorvanetd needs administrator rights: run it with sudo"
    check "\`quorvanet restart\` as another user starts only the is-active query" same "$started" \
      '"systemctl", "is-active", "--quiet", "quorvanetd"'
    check "and the daemon still runs" is_active_says active
  else
    echo "not checked: \`quorvanet restart\` as another user (no dbus here, and a user's systemctl needs the system bus)"
  fi

  qv_a restart --unit "qvlab-none-$$"
  check "\`quorvanet restart\` with no service says so" same "$out" \
    "quorvanet: no service runs Kelvora here now: \`quorvanet start\` starts it (a daemon started by hand restarts by hand)"
  qv_a start --unit 'a b'
  check "a unit with a space reaches systemctl as one argument" grep -q '^quorvanet: systemctl start a b failed: ' <<<"$out"
  [[ $failures == 0 ]] || echo "$out"
  qv_a stop --unit=-H
  check "a unit that begins with - is refused (status $rc)" test "$rc" = 1
  [[ $failures == 0 ]] || echo "$out"
  check "and the daemon still runs" is_active_says active
  finish
  ;;

ExitThroughTheLab)
  # a's configuration without default routes: its traffic leaves by its own uplink until
  # `quorvanet exit` names b.
  a_config_text() {
    node_config b "$b_ip" "$a_chain"
    printf '\n[dns]\nservers = []\n'
  }
  a_up=ping_b
  lab_up
  check "without an exit, web logs a's own address" curl_from_a_seen_as "$a_ip"
  qv_a exit
  check "\`quorvanet exit\` says there is none" same "$out" "none: this node uses no exit"
  original=$(lab_in cat "$config"; echo .)
  own_uplink_zero
  qv_a exit b
  check "\`quorvanet exit b\` says where, and that a restart applies it" same "$out" \
    "b is this node's exit in $config"$'\n'"restart quorvanetd to apply it"
  check "and succeeds" test "$rc" = 0
  check "the file is the original with the pair of default routes appended" same "$(lab_in cat "$config"; echo .)" \
    "${original%.}"$'\n[[route]]\nprefix = "0.0.0.0/0"\nvia = "b"\n\n[[route]]\nprefix = "::/0"\nvia = "b"\n.'
  check "\`quorvanetd check\` accepts what \`exit b\` installed" lab_in quorvanetd check "$config"
  qv_a restart
  check "\`quorvanet restart\` restarts it" same "$out" "restarted quorvanetd"
  check "web logs b's address" eventually a_goes_through_b
  through=$(own_uplink_packets)
  check "nothing to web left by a's own uplink from the edit on ($through packets)" test "$through" = 0
  qv_a exit
  check "\`quorvanet exit\` prints b" same "$out" "b"

  qv_a exit off
  check "\`quorvanet exit off\` says no exit, and that a restart applies it" same "$out" \
    "this node uses no exit now, in $config"$'\n'"restart quorvanetd to apply it"
  check "and succeeds" test "$rc" = 0
  check "\`quorvanetd check\` accepts what \`exit off\` installed" lab_in quorvanetd check "$config"
  check "the file is the original again, byte for byte" same "$(lab_in cat "$config"; echo .)" "$original"
  qv_a restart
  check "\`quorvanet restart\` restarts it again" same "$out" "restarted quorvanetd"
  check "web logs a's own address again" eventually curl_from_a_seen_as "$a_ip"
  qv_a exit
  check "\`quorvanet exit\` says there is none again" same "$out" "none: this node uses no exit"
  [[ $failures == 0 ]] || lab_in cat "$config"
  finish
  ;;

AttachUnderTheService)
  # a, a member of its own network with its chain file, two routes, a hint for b, one for every
  # node, and comments: what `attach` takes out and what it leaves.
  a_config_text() {
    printf '# a, a member of lab\n'
    node_config b "$b_ip" "$a_chain" | sed 's|^\(chain = .*\)$|\1  # the chain it joined with|; s|^\[\[hint\]\]$|# b, directly\n[[hint]]|'
    printf '\n# every node, through a relay that is not there\n[[hint]]\nname = "*"\nrelay = "https://10.91.1.1:4433"\n'
    printf '\n# the way out, through b\n[[route]]\nprefix = "0.0.0.0/0"\nvia = ["b"]\n'
    printf '\n[[route]]\nprefix = "::/0"\nvia = ["b"]\n'
    printf '\n[dns]\nservers = []  # none: the lab has no resolver\n'
    printf '\n# the end\n'
  }
  lab_up
  # r1, a router of the network that needs not run, and the customer's ticket for it, from the
  # owner's tools as an owner makes them.
  r1_id=$("$QVD" --state-dir "$work/r1" id 2>/dev/null) && customer_id=$("$QVD" --state-dir "$work/customer" id 2>/dev/null) &&
    owner add lab r1 --id "$r1_id" --ipv4 auto >/dev/null 2>&1 &&
    owner customer pool lab 100.96.0.0/24 >/dev/null 2>&1 &&
    owner customer add lab "$customer_id" --router r1 --ipv4 auto >"$work/customer.out" 2>&1 ||
    { echo "the customer's ticket could not be made"; cat "$work/customer.out"; exit 1; }
  ticket=$(grep '^qvaccess' "$work/customer.out" | tail -n 1)
  ticket_ipv4=$(grep -x '100\.96\.0\.[0-9]*' "$work/customer.out")
  [[ -n $ticket && -n $ticket_ipv4 ]] || { echo "no ticket or address printed:"; cat "$work/customer.out"; exit 1; }
  member_text=$(lab_in cat "$config"; echo .)
  chain_sum=$(sum_of "$a_state/chain")
  network=$(lab_in quorvanet status --json | "$python" -c 'import json,sys; print(json.load(sys.stdin)["network"])' 2>/dev/null)
  [[ -n $network ]] || { echo "\`quorvanet status --json\` names no network"; logs; exit 1; }
  before=$(unit_run)

  out=$(lab_in quorvanet attach "$ticket" 2>"$work/err")
  rc=$?
  err=$(cat "$work/err")
  check "attach under the real unit succeeds" test "$rc" = 0
  check "it names the routers and the restart" same "$(tail -n 1 <<<"$out")" \
    "attached to network $network's routers r1: quorvanetd restarted with it"
  check "and says nothing on standard error" same "$err" ""
  # journald may take a moment to write what the stopped daemon said.
  said_restart() { lab_in journalctl -u quorvanetd --no-pager | grep -q 'the next stop, within a minute, is a restart'; }
  check "the daemon said the next stop is a restart before it stopped" eventually said_restart
  # The unit runs again, now as the customer device, waiting for r1 (which does not run).
  attached_run() {
    [[ $(unit_run) != "$before" ]] && is_active_says active &&
      lab_in journalctl -u quorvanetd --no-pager | grep -q 'attached: a customer of the network'
  }
  check "the service was stopped and started again, as a customer device" eventually attached_run
  [[ $failures == 0 ]] || printf '%s\n%s\n' "$out" "$err"
  check ".member is the original byte for byte" same "$(lab_in cat "$config.member"; echo .)" "$member_text"
  check "\`quorvanetd check\` accepts the new configuration" lab_in quorvanetd check "$config"
  attached_text=$(lab_in cat "$config")
  # What toml reads of it: no chain, no route, only the hint for every node, the other tables
  # as they were, and [access] holding exactly the ticket's values.
  read_back() {
    "$python" - "$1" "$2" "$network" "$ticket_ipv4/24" "$r1_id" <<'PY'
import sys, tomllib
old = tomllib.loads(sys.argv[1])
new = tomllib.loads(sys.argv[2])
network, ipv4, r1 = sys.argv[3:6]
want = {k: v for k, v in old.items() if k not in ("chain", "route", "hint")}
want["hint"] = [h for h in old["hint"] if h["name"] == "*"]
want["access"] = {"network": network, "ipv4": ipv4, "router": [{"name": "r1", "id": r1}]}
if new != want:
    print("read:  ", new)
    print("wanted:", want)
    sys.exit(1)
PY
  }
  check "it holds neither chain, nor a route, nor b's hint; the \"*\" hint and [access] with the ticket's values" \
    read_back "${member_text%.}" "$attached_text"
  check "[access] ends the file, after one blank line" grep -qzP '[^\n]\n\n\[access\]\nnetwork = [^\[]*\n\n\[\[access\.router\]\]\n[^\[]*$' \
    <<<"$attached_text"
  for comment in '# a, a member of lab' '# every node, through a relay that is not there' \
    'servers = []  # none: the lab has no resolver' '# the end'; do
    check "the comment \"$comment\" stays" grep -qxF "$comment" <<<"$attached_text"
  done
  # Where the network's chain is: kept aside in left/ (and not stored), or stored (and not kept).
  chain_in() {
    local at=$a_state/chain gone=$a_state/left/$network.chain
    [[ $1 == left ]] && { at=$gone; gone=$a_state/chain; }
    [[ $(sum_of "$at") == "$chain_sum" ]] && ! lab_in test -e "$gone"
  }
  check "the chain is in left/ of the state directory, and the stored one is gone" chain_in left
  [[ $failures == 0 ]] || echo "$attached_text"

  # The detach stops the device's daemon first, so that no daemon starts between the member's
  # configuration and its chain: strace holds the detach there for longer than a restart takes,
  # on the return of the rename that installs the member's configuration.
  out=$(lab_in strace -o /dev/null -qq -P "$config.new" -e trace=rename -e inject=rename:delay_exit=2500000 \
    quorvanet detach 2>&1)
  rc=$?
  check "\`quorvanet detach\` then succeeds" test "$rc" = 0
  check "it stopped and started the unit around the put-back" same "$(tail -n 1 <<<"$out")" \
    "detached from network $network's routers: a member again, quorvanetd restarted with it"
  [[ $failures == 0 ]] || echo "$out"
  check "the configuration is the original byte for byte" same "$(lab_in cat "$config"; echo .)" "$member_text"
  check "the chain is back, and nothing is kept aside" chain_in state
  qv_a start
  check "\`quorvanet start\` starts the member again" test "$rc" = 0
  check "\`quorvanet ping b\` answers" eventually ping_b
  finish
  ;;

AFailingDaemonIsGivenUpRestartsAreNot)
  lab_up
  # More restarts in a row than the unit's start limit allows starts (5 within 30 s): the tool
  # clears the count before each start.
  for i in 1 2 3 4 5 6 7; do
    qv_a restart
    check "\`quorvanet restart\` $i in a row succeeds" same "$rc $out" "0 restarted quorvanetd"
  done
  check "the unit is active after them" is_active_says active
  # The limit is there all the same: \`systemctl restart\` by hand meets it within five more.
  for i in 1 2 3 4 5 6; do
    lab_in systemctl restart quorvanetd 2>"$work/err" || break
  done
  check "a sixth \`systemctl restart\` by hand is refused ($i tried)" test "$i" = 5
  check "by the start limit" same "$(lab_in systemctl show -p Result --value quorvanetd)" start-limit-hit
  qv_a start
  check "\`quorvanet start\` starts it then" same "$rc $out" "0 $started_text"
  check "and it runs" is_active_says active
  [[ $failures == 0 ]] || cat "$work/err"

  # A configuration the daemon refuses: each start fails at once, systemd starts it again 2 s
  # later, and gives up after the fifth start.
  refusals() { lab_in journalctl -u quorvanetd --no-pager -o cat | grep -cF -- "$refusal"; }
  lab_in sh -c "cp $config $config.good && echo '[broken' >>$config"
  refusal=$(lab_in quorvanetd check "$config" 2>&1 | head -n 1)
  [[ -n $refusal ]] || { echo "quorvanetd check accepts the broken configuration"; exit 1; }
  too_quick() { lab_in journalctl -u quorvanetd --no-pager -o cat | grep -cF 'Start request repeated too quickly.'; }
  before=$(refusals) quick_before=$(too_quick)
  qv_a restart
  check "\`quorvanet restart\` with the broken configuration fails (status $rc)" test "$rc" = 1
  check "the unit ends failed" eventually is_active_says failed
  check "given up by the start limit, systemd says" test "$(too_quick)" = $((quick_before + 1))
  starts=$(($(refusals) - before))
  check "after five starts, each refusing the configuration ($starts)" test "$starts" = 5
  # No start more: two restart delays on, the count is the same.
  sleep 5
  check "and no more starts after it ($(($(refusals) - before)))" test "$(($(refusals) - before))" = 5
  check "it stays failed" is_active_says failed
  lab_in mv "$config.good" "$config"
  qv_a start
  check "with the configuration mended, \`quorvanet start\` starts it" same "$rc $out" "0 $started_text"
  check "and it runs" is_active_says active
  finish
  ;;

*)
  echo "no such case: $case_name" >&2
  exit 2
  ;;
esac
