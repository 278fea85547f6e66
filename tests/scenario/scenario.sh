#!/usr/bin/env bash
# The live overlay end to end, one case per run: three daemons in three namespaces joined by veth
# pairs, a network made with the owner's tools, as scripts/demo builds it (whose functions this
# sources); the NAT cases put gamma behind a NAT with a relay on the public side, as the demo
# does by default. Exit 0: passed; 77: skipped, saying which part it waits for or why; else failed.
#
# Usage: scenario.sh CASE QUORVANETD QUORVANET QUORVANET-RELAY
set -uo pipefail

case_name=$1
export QVD=$2 QV=$3 QVR=$4
case $case_name in
ANodeBehindANatIsReached) export NAT=1 ;;
ANodeWithoutUdpIsReachedThroughTheRelay) export NAT=no-udp ;;
*) export NAT=0 ;;
esac
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../scripts/demo
source "$here/../../scripts/demo"
set +e

if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: needs root: the scenario makes network namespaces and veth pairs"
  exit 77
fi

skip() {
  echo "SKIP: $*"
  exit 77
}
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
logs() {
  local i
  for i in 0 1 2; do
    echo "--- log of ${demo_nodes[$i]}:"
    tail -n 40 "$demo_dir/${demo_nodes[$i]}/log" 2>/dev/null
  done
}
finish() {
  ((failures == 0)) && exit 0
  logs
  exit 1
}

# Retries `$@` every tenth of a second within the patience; true as soon as it holds.
eventually() {
  local n
  for ((n = 0; n < demo_patience; n++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

trap demo_cleanup EXIT
trap 'exit 1' INT TERM
demo_prepare >/dev/null || exit 1
demo_namespaces || exit 1
demo_network_create

# The three nodes, each from the owner's chain file; true when each hears the other two.
three_from_chain_files() {
  local i
  for i in 0 1 2; do demo_add $i || return 1; done
  for i in 0 1 2; do
    demo_give_chain $i
    demo_start_node $i 2>>"$demo_dir/notes" || return 1
  done
  for i in 0 1 2; do demo_wait_reports $i 3 || return 1; done
}

# Node i's chain height as its daemon reports it.
height_at() { qv_at "$1" --json status 2>/dev/null | grep -o '"height":[0-9]*' | head -n 1 | cut -d: -f2; }
height_is() { [[ $(height_at "$1") == "$2" ]]; }
lists() { qv_at "$1" --json members 2>/dev/null | grep -q "{\"name\":\"$2\""; }
lists_not() { qv_at "$1" --json members 2>/dev/null | grep -q '"reply":"members"' && ! lists "$1" "$2"; }
now_ms() { date +%s%3N; }
# Whether node i holds a report of `name` heard after the time `since` (now_ms).
report_since() {
  local i=$1 name=$2 since=$3 age
  age=$(qv_at "$i" --json members 2>/dev/null | sed 's/{"name":/\n{"name":/g' | grep "^{\"name\":\"$name\"" |
    grep -o '"age_ms":[0-9]*' | cut -d: -f2)
  [[ -n $age ]] && ((age < $(now_ms) - since))
}
unreachable() { ! ip netns exec "$(ns_of "$1")" ping -c 1 -W 1 "$2" >/dev/null 2>&1; }
has_link() { ip -n "$(ns_of "$1")" link show "$2" >/dev/null 2>&1; }
log_has() { grep -q -- "$2" "$demo_dir/${demo_nodes[$1]}/log"; }
pings() { ip netns exec "$(ns_of "$1")" ping "${@:3}" -c 2 -i 0.2 -W 2 "$2" >/dev/null 2>&1; }
# What node i's `peers` says of its path to `name`: the path's kind (direct, relay) or its address.
path_field() {
  qv_at "$1" --json peers 2>/dev/null | sed 's/{"name":/\n{"name":/g' | grep "^{\"name\":\"$2\"" |
    grep -o "\"path\":{\"kind\":\"[a-z]*\",\"addr\":\"[^\"]*\"" | sed 's/.*"kind":"\([a-z]*\)","addr":"\(.*\)"/\1 \2/' |
    cut -d' ' -f"$3"
}
path_kind_is() { [[ $(path_field "$1" "$2" 1) == "$3" ]]; }
path_kind_matches() { [[ $(path_field "$1" "$2" 1) =~ ^($3)$ ]]; }
# Node i (alpha or beta) pings gamma ten times; the path it took, as its `peers` says before and
# after, is the one gamma's home counted them on: UDP straight from node i, or TCP from the relay.
# A path that changed meanwhile (a hole punched) proves nothing: it is tried again.
path_counted() {
  local i=$1 kind after counter before now
  for _ in 1 2 3; do
    kind=$(path_field "$i" gamma 1)
    counter=from_${demo_nodes[$i]}
    [[ $kind == relay ]] && counter=from_relay
    before=$(nat_counter "$counter")
    ip netns exec "$(ns_of "$i")" ping -c 10 -i 0.1 -W 2 "$(demo_member_field "$i" gamma ipv4)" >/dev/null 2>&1 ||
      return 1
    after=$(path_field "$i" gamma 1)
    now=$(nat_counter "$counter")
    [[ $kind == "$after" ]] || continue
    echo "  ${demo_nodes[$i]}'s path to gamma: $kind; gamma's home counted $((now - before)) packets on $counter"
    [[ $kind =~ ^(direct|relay)$ ]] && ((now - before >= 10))
    return
  done
  return 1
}
gate_or_skip() {
  [[ $demo_gate == 1 ]] || skip "waits for the TUN gate (the daemons say: the TUN gate is not in this build yet)"
}

case $case_name in
ThreeNodesHearEachOther)
  check "each of three daemons started from the owner's chain file hears the other two" three_from_chain_files
  for i in 0 1 2; do
    check "${demo_nodes[$i]} holds the chain at height 3" height_is $i 3
    for j in 0 1 2; do check "${demo_nodes[$i]} lists ${demo_nodes[$j]}" lists $i "${demo_nodes[$j]}"; done
  done
  out=$(qv_at 0 status)
  check "\`quorvanet status\` names alpha as a member at height 3" grep -q "member *alpha, chain height 3, 3 members" <<<"$out"
  finish
  ;;

JoinByTicket)
  demo_add 0
  demo_give_chain 0
  demo_start_node 0 2>>"$demo_dir/notes" || exit 1
  check "the owner, through alpha's daemon, lists beta and gets a ticket" demo_add 1 0
  ticket=$(demo_ticket_of 1)
  [[ -n $ticket ]] || { cat "$demo_dir/beta/added"; finish; }
  demo_start_node 1 2>>"$demo_dir/notes" || exit 1
  out=$(qv_at 1 join "$ticket" 2>&1)
  rc=$?
  if grep -q "is not in this build yet" <<<"$out"; then skip "waits for joining by ticket (beta's daemon says: $out)"; fi
  echo "$out"
  check "beta joins with its ticket" test $rc = 0
  check "beta holds the chain at height 2" eventually height_is 1 2
  joined=$(now_ms)
  check "alpha hears beta" eventually report_since 0 beta "$joined"
  check "beta hears alpha" eventually report_since 1 alpha "$joined"
  finish
  ;;

PingsAcrossTheOverlay)
  three_from_chain_files || { logs; exit 1; }
  gate_or_skip
  for i in 0 1 2; do
    check "${demo_nodes[$i]} has its overlay interface quorvanet0" has_link $i quorvanet0
    for j in 0 1 2; do
      ((i == j)) && continue
      v4=$(demo_member_field $i "${demo_nodes[$j]}" ipv4)
      v6=$(demo_member_field $i "${demo_nodes[$j]}" ipv6)
      check "${demo_nodes[$i]} pings ${demo_nodes[$j]} at $v4" pings $i "$v4"
      check "${demo_nodes[$i]} pings ${demo_nodes[$j]} at $v6" pings $i "$v6" -6
    done
  done
  finish
  ;;

AMemberAddedWhileRunningIsAdopted)
  three_from_chain_files || { logs; exit 1; }
  # delta's key only: the owner lists a node that has not started yet.
  mkdir -p "$demo_dir/delta/state"
  delta=$("$QVD" --state-dir "$demo_dir/delta/state" id 2>/dev/null)
  out=$("$QV" network --dir "$demo_dir/owner" --socket "$demo_dir/alpha/quorvanetd.sock" \
    add demo delta --id "$delta" --ipv4 auto 2>&1)
  check "the owner adds delta through alpha's daemon" grep -q "delta added" <<<"$out"
  for i in 0 1 2; do
    check "${demo_nodes[$i]} adopts the block: height 4" eventually height_is $i 4
    check "${demo_nodes[$i]} lists delta" lists $i delta
  done
  check "delta has the pool's next address" test "$(demo_member_field 2 delta ipv4)" = 10.77.0.4
  finish
  ;;

ARemovedMemberLeavesTheChains)
  three_from_chain_files || { logs; exit 1; }
  check "the owner removes gamma through alpha's daemon" \
    "$QV" network --dir "$demo_dir/owner" --socket "$demo_dir/alpha/quorvanetd.sock" remove demo gamma
  for i in 0 1; do
    check "${demo_nodes[$i]} adopts the block: height 4" eventually height_is $i 4
    check "${demo_nodes[$i]} no longer lists gamma" lists_not $i gamma
  done
  finish
  ;;

ARemovedMemberIsCutOff)
  three_from_chain_files || { logs; exit 1; }
  gate_or_skip
  v4=$(demo_member_field 0 gamma ipv4)
  check "alpha reaches gamma before" pings 0 "$v4"
  "$QV" network --dir "$demo_dir/owner" --socket "$demo_dir/alpha/quorvanetd.sock" remove demo gamma >/dev/null 2>&1
  check "alpha adopts the block" eventually height_is 0 4
  check "beta adopts the block" eventually height_is 1 4
  check "alpha no longer carries packets to gamma" eventually unreachable 0 "$v4"
  check "beta no longer carries packets to gamma" eventually unreachable 1 "$v4"
  check "gamma's packets are no longer carried to alpha" eventually unreachable 2 "$(demo_member_field 2 alpha ipv4)"
  check "gamma is told it was removed when it comes back" eventually log_has 2 "refused us peer=.* reason=removed"
  finish
  ;;

AKilledDaemonReentersWithItsStoredChain)
  three_from_chain_files || { logs; exit 1; }
  killed=$(now_ms)
  demo_stop 1 KILL
  # Without its chain file: what it enters with is the chain it stored.
  rm -f "$demo_dir/beta/chain.file"
  : >"$demo_dir/beta/log"
  demo_start_node 1 2>>"$demo_dir/notes" || { logs; exit 1; }
  check "beta comes back at height 3 from its stored chain" eventually height_is 1 3
  check "beta is a member again, by its name" eventually bash -c "$QV --socket $demo_dir/beta/quorvanetd.sock status | grep -q 'member *beta'"
  for i in 0 2; do
    check "${demo_nodes[$i]} hears beta's new run" eventually report_since $i beta "$killed"
  done
  check "beta hears alpha and gamma again" demo_wait_reports 1 3
  if [[ $demo_gate == 1 ]]; then
    check "alpha pings beta again" eventually pings 0 "$(demo_member_field 0 beta ipv4)"
  else
    echo "not checked: alpha's pings to beta wait for the TUN gate"
  fi
  finish
  ;;

SighupAppliesAnEditedConfiguration)
  three_from_chain_files || { logs; exit 1; }
  config=$demo_dir/alpha/quorvanet.toml
  cp "$config" "$config.good"
  # A broken edit is refused and the running configuration kept.
  printf '[endpoint\nport = 7001\n' >"$config"
  kill -HUP "${demo_pids[0]}"
  check "a broken edit is refused, naming the file" eventually log_has 0 "reload failed, keeping the current configuration"
  check "alpha still answers" eval 'qv_at 0 status >/dev/null'
  check "alpha still hears beta" eventually report_since 0 beta "$(now_ms)"
  # A sound edit: a longer announce interval.
  sed 's/^announce_interval = 1$/announce_interval = 2/' "$config.good" >"$config"
  kill -HUP "${demo_pids[0]}"
  check "a sound edit is taken" eventually log_has 0 "configuration reloaded"
  check "alpha is still a member at height 3" height_is 0 3
  check "alpha still hears the others" demo_wait_reports 0 3
  check "the daemon was not restarted" kill -0 "${demo_pids[0]}"
  finish
  ;;

SighupTakesANewChainFileLive)
  three_from_chain_files || { logs; exit 1; }
  # The owner lists delta on their own copy; alpha's chain file gets it, and a second port that
  # only a restart can take.
  mkdir -p "$demo_dir/delta/state"
  owner add demo delta --id "$("$QVD" --state-dir "$demo_dir/delta/state" id 2>/dev/null)" >/dev/null 2>&1
  demo_give_chain 0
  sed -i 's/^port = 7000$/port = 7001/' "$demo_dir/alpha/quorvanet.toml"
  kill -HUP "${demo_pids[0]}"
  check "the edit is taken" eventually log_has 0 "configuration reloaded"
  if ! grep -aq "take effect after a restart" "$QVD"; then
    skip "waits for the reload that applies the chain file live (this daemon's reload only replaces its settings)"
  fi
  check "alpha adopts the chain file's new block" eventually log_has 0 "adopted the chain file's new blocks"
  for i in 0 1 2; do check "${demo_nodes[$i]} reaches height 4 and lists delta" eventually lists $i delta; done
  check "the new port waits for a restart, and the daemon says so" log_has 0 "take effect after a restart"
  check "alpha still hears the others" eventually report_since 0 beta "$(now_ms)"
  finish
  ;;

ANodeBehindANatIsReached | ANodeWithoutUdpIsReachedThroughTheRelay)
  # gamma behind its NAT, the relay in pub; alpha and beta know gamma only by the relay. Behind
  # a NAT that passes UDP, a hole may be punched; without UDP, only the relay carries.
  kinds="direct|relay"
  [[ $demo_nat == no-udp ]] && kinds=relay
  three_from_chain_files || { logs; exit 1; }
  gate_or_skip
  for i in 0 1 2; do
    check "${demo_nodes[$i]} keeps a session with the relay" eventually log_has $i "home relay connected"
    check "${demo_nodes[$i]}'s status names its relay" eventually bash -c \
      "$QV --socket $demo_dir/${demo_nodes[$i]}/quorvanetd.sock status | grep -qF '$demo_relay_url'"
  done
  # Each within the patience: a relayed path loses a datagram now and then, and a path that
  # changes (a hole punched) may lose a few.
  for pair in "0 2" "1 2" "2 0" "2 1" "0 1" "1 0"; do
    read -r i j <<<"$pair"
    v4=$(demo_member_field "$i" "${demo_nodes[$j]}" ipv4)
    v6=$(demo_member_field "$i" "${demo_nodes[$j]}" ipv6)
    check "${demo_nodes[$i]} pings ${demo_nodes[$j]} at $v4" eventually pings "$i" "$v4"
    check "${demo_nodes[$i]} pings ${demo_nodes[$j]} at $v6" eventually pings "$i" "$v6" -6
  done
  for i in 0 1; do
    check "${demo_nodes[$i]}'s peers shows a path to gamma: $kinds" path_kind_matches $i gamma "$kinds"
    check "${demo_nodes[$i]}'s path to gamma is the one gamma's home counts its packets on" path_counted $i
    if path_kind_is $i gamma direct; then
      check "${demo_nodes[$i]}'s direct path to gamma goes to gamma's NAT" \
        test "$(path_field $i gamma 2 | cut -d: -f1)" = 10.66.0.2
    fi
  done
  check "alpha's peers shows a direct path to beta" path_kind_is 0 beta direct
  check "beta's peers shows a direct path to alpha" path_kind_is 1 alpha direct
  finish
  ;;

*)
  echo "no such case: $case_name" >&2
  exit 2
  ;;
esac
