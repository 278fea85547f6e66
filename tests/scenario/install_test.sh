#!/usr/bin/env bash
# `cmake --install` into a new prefix puts the three programs and the service unit there, the
# unit starts the installed daemon, and systemd's own checker accepts it.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/qvinstall.XXXXXX)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; rm -f "$prefix.log"; exit 1; }
rm -f "$prefix.log"
status=0
for f in sbin/quorvanetd bin/quorvanet bin/quorvanet-relay; do
  [[ -x $prefix/$f ]] || { echo "FAIL: $f is not installed as a program"; status=1; }
done
unit=$prefix/lib/systemd/system/quorvanetd.service
[[ -f $unit ]] || { echo "FAIL: no unit at $unit"; exit 1; }
grep -qx "ExecStart=$prefix/sbin/quorvanetd .*run .*" "$unit" ||
  { echo "FAIL: the unit does not start the installed daemon:"; grep ExecStart "$unit"; status=1; }
grep -qx "Type=notify" "$unit" || { echo "FAIL: the unit does not wait for the daemon's READY=1"; status=1; }

if command -v systemd-analyze >/dev/null; then
  if ! out=$(systemd-analyze verify "$unit" 2>&1) || [[ -n $out ]]; then
    echo "FAIL: systemd-analyze verify:"
    echo "$out"
    status=1
  fi
else
  echo "systemd-analyze is missing (package systemd): the unit's syntax is not checked"
fi
[[ $status == 0 ]] && echo "installed and verified under $prefix"
exit $status
