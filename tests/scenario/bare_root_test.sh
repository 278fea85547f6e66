#!/usr/bin/env bash
# Runs test programs as on a minimal root (a container, a chroot): no /etc/hosts, so `localhost`
# resolves to nothing (or through DNS, slowly), and no /etc/protocols, so `ip rule` prints
# `ipproto-17` where it would say `ipproto udp`. Empty files are bind-mounted over both in a mount
# namespace of the test's own; the host's files are not touched.
# Usage: bare_root_test.sh PROGRAM GTEST_FILTER [PROGRAM GTEST_FILTER]...
set -euo pipefail
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: needs root (a mount namespace with files bound over /etc/hosts and /etc/protocols)"
  exit 77
fi
(($# >= 2 && $# % 2 == 0)) || { echo "usage: $0 PROGRAM GTEST_FILTER [PROGRAM GTEST_FILTER]..." >&2; exit 2; }
empty=$(mktemp /tmp/qvbare.XXXXXX)
trap 'rm -f "$empty"' EXIT
exec unshare --mount --propagation private bash -euo pipefail -c '
  empty=$1
  shift
  mount --bind "$empty" /etc/hosts
  mount --bind "$empty" /etc/protocols
  [[ ! -s /etc/hosts && ! -s /etc/protocols ]] || { echo "FAIL: /etc/hosts or /etc/protocols is not empty"; exit 1; }
  status=0
  while (($# > 0)); do
    echo "== $1 --gtest_filter=$2 (no /etc/hosts, no /etc/protocols)"
    "$1" --gtest_filter="$2" || status=1
    shift 2
  done
  exit $status
' bare "$empty" "$@"
