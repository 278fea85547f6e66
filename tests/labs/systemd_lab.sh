#!/usr/bin/env bash
# The systemd lab, sourced by the lab tests: systemd 252 as PID 1 of fresh PID, mount, cgroup, UTS
# and IPC namespaces, in a network namespace the test made, on an overlay root whose upper layer
# is a tmpfs (lab_init.sh builds it). The build is installed into it with `cmake --install
# --prefix /usr/local`, so the installed programs and the generated unit are what run. Commands
# run inside with `nsenter -t PID -a`, and only after the lab proved it is this lab:
# /run/systemd/container names it. The lab ends with `systemctl poweroff`; then its pid is waited
# for, and its cgroup folder and network namespace go, in the caller's EXIT trap (lab_end).
#
# lab_skip_unless_possible: exits 77 with the reason when the lab cannot run here.
# lab_start NETNS BUILD_DIR: starts the lab in network namespace NETNS (made by the caller) and
#   installs BUILD_DIR into it; sets lab_pid (systemd's pid), lab_name.
# lab_in CMD...: runs CMD inside the lab.
# lab_journald: starts systemd-journald inside; lab_dbus: the system bus.
# lab_end: powers the lab off and removes what it made (idempotent; for the EXIT trap).

lab_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lab_name=qvlab-$$
lab_pid=
lab_runner=
lab_cgroup=
lab_dir=
lab_log=
lab_verified=0
lab_pidns=

lab_skip() {
  echo "SKIP: $*"
  exit 77
}

# The cgroup2 hierarchy of this host: /sys/fs/cgroup itself, or its `unified` folder on a
# hybrid host.
lab_cgroup_root() {
  local d
  for d in /sys/fs/cgroup /sys/fs/cgroup/unified; do
    [[ $(stat -f -c %T "$d" 2>/dev/null) == cgroup2fs ]] && { echo "$d"; return 0; }
  done
  return 1
}

lab_skip_unless_possible() {
  [[ $(id -u) == 0 ]] || lab_skip "needs root: the systemd lab makes namespaces and mounts"
  [[ -x /lib/systemd/systemd ]] || lab_skip "systemd is missing (/lib/systemd/systemd; package systemd)"
  local tool
  for tool in unshare nsenter ip nft mount pivot_root; do
    command -v "$tool" >/dev/null || lab_skip "$tool is missing: run scripts/bootstrap --test"
  done
  lab_cgroup_root >/dev/null || lab_skip "no cgroup2 hierarchy here, and systemd needs one to run"
  # Whether cgroup2 can be mounted at all, in a throwaway mount namespace.
  local probe
  probe=$(mktemp -d /tmp/qvlab-probe.XXXXXX)
  if ! unshare --mount bash -c "mount --make-rprivate / && mount -t cgroup2 cgroup2 '$probe'" 2>/dev/null; then
    rmdir "$probe"
    lab_skip "cgroup2 cannot be mounted here (a container without the rights?)"
  fi
  rmdir "$probe"
}

# Refused until lab_start has seen the lab name itself: a command meant for the lab never runs
# on the host (a `quorvanet stop` there would stop a developer's own quorvanetd).
lab_in() {
  [[ $lab_verified == 1 ]] || { echo "lab_in: the lab has not proved it is $lab_name: not running $*" >&2; return 1; }
  # Still the lab's systemd, and not a process that took its pid after it ended.
  [[ $(readlink "/proc/$lab_pid/ns/pid" 2>/dev/null) == "$lab_pidns" ]] ||
    { echo "lab_in: the lab's systemd ($lab_pid) is gone: not running $*" >&2; return 1; }
  nsenter -t "$lab_pid" -a "$@"
}

lab_start() {
  local netns=$1 build=$2 n state
  lab_log=$(mktemp /tmp/qvlab-log.XXXXXX)
  lab_dir=$(mktemp -d /tmp/qvlab.XXXXXX)
  lab_cgroup=$(lab_cgroup_root)/$lab_name
  mkdir "$lab_cgroup" || return 1
  (
    echo "$BASHPID" >"$lab_cgroup/cgroup.procs"
    exec ip netns exec "$netns" unshare --cgroup --pid --fork --mount --uts --ipc \
      bash "$lab_here/lab_init.sh" "$lab_name" "$lab_dir" "$build" "$(cd "$lab_here/../.." && pwd)"
  ) </dev/null >>"$lab_log" 2>&1 &
  lab_runner=$!
  # systemd is the runner's (unshare's) only child.
  for ((n = 0; n < 100; n++)); do
    lab_pid=$(cat "/proc/$lab_runner/task/$lab_runner/children" 2>/dev/null | awk '{print $1}')
    [[ -n $lab_pid && $(cat "/proc/$lab_pid/comm" 2>/dev/null) == systemd ]] && break
    lab_pid=
    kill -0 "$lab_runner" 2>/dev/null || break
    sleep 0.1
  done
  [[ -n $lab_pid ]] || { echo "the lab's systemd did not start:"; cat "$lab_log"; return 1; }
  lab_pidns=$(readlink "/proc/$lab_pid/ns/pid")
  [[ -n $lab_pidns && $lab_pidns != "$(readlink /proc/self/ns/pid)" ]] || { echo "the lab has no PID namespace of its own"; return 1; }
  for ((n = 0; n < 300; n++)); do
    state=$(nsenter -t "$lab_pid" -a systemctl is-system-running 2>/dev/null)
    [[ $state == running || $state == degraded ]] && break
    sleep 0.1
  done
  [[ $state == running || $state == degraded ]] ||
    { echo "the lab's systemd is not running: $state"; cat "$lab_log"; return 1; }
  # Nothing else runs in it until it says it is this lab.
  [[ $(nsenter -t "$lab_pid" -a cat /run/systemd/container 2>/dev/null) == "$lab_name" ]] ||
    { echo "the lab's /run/systemd/container does not name $lab_name: refusing to run anything in it"; return 1; }
  lab_verified=1
  lab_in cmake --install "$build" --prefix /usr/local >>"$lab_log" 2>&1 ||
    { echo "cmake --install into the lab failed:"; cat "$lab_log"; return 1; }
  lab_in systemctl daemon-reload
}

lab_journald() {
  lab_in systemctl start systemd-journald.socket systemd-journald.service
}

# The system bus, for what asks systemd as a user other than root (systemctl then goes through
# D-Bus); false when dbus is not installed.
lab_dbus() {
  lab_in test -f /lib/systemd/system/dbus.socket && lab_in systemctl start dbus.socket
}

lab_end() {
  local n
  if [[ -n $lab_runner ]]; then
    if [[ -n $lab_pid ]]; then
      nsenter -t "$lab_pid" -a systemctl poweroff >/dev/null 2>&1 || kill -s RTMIN+4 "$lab_pid" 2>/dev/null
    fi
    for ((n = 0; n < 100; n++)); do
      kill -0 "$lab_runner" 2>/dev/null || break
      sleep 0.1
    done
    # A lab that does not power off within ten seconds is killed: its PID namespace ends with
    # its first process.
    [[ -n $lab_pid ]] && kill -KILL "$lab_pid" 2>/dev/null
    wait "$lab_runner" 2>/dev/null
    lab_runner=
    lab_pid=
    lab_verified=0
  fi
  if [[ -n $lab_cgroup && -d $lab_cgroup ]]; then
    # systemd's own folders first, the deepest first.
    for ((n = 0; n < 50; n++)); do
      find "$lab_cgroup" -depth -type d -exec rmdir {} + 2>/dev/null
      [[ -d $lab_cgroup ]] || break
      sleep 0.1
    done
    [[ -d $lab_cgroup ]] && echo "lab: could not remove the cgroup folder $lab_cgroup" >&2
  fi
  lab_cgroup=
  [[ -n $lab_dir ]] && rmdir "$lab_dir" 2>/dev/null
  lab_dir=
  [[ -n $lab_log ]] && rm -f "$lab_log"
  lab_log=
  return 0
}
