#!/usr/bin/env bash
# The first process of the systemd lab's namespaces (see systemd_lab.sh): builds the lab's root
# and becomes systemd. An overlay whose lower layer is the host's root and whose upper layer is a
# tmpfs takes every write, so the host's files stay as they were; a fresh /proc for the new PID
# namespace, /sys read-only with the lab's own cgroup2 tree over /sys/fs/cgroup, /dev bound, and
# an empty machine id, which systemd fills in at its start.
# A folder given after DIR that lies on another filesystem than the root (a build or source tree
# on its own mount) gets an overlay of its own at the same place, so that it is seen inside and
# still nothing written there reaches the host.
# Usage (by systemd_lab.sh, in new PID, mount, cgroup, UTS and IPC namespaces):
#   lab_init.sh NAME DIR [FOLDER...]
set -euo pipefail
name=$1 dir=$2
shift 2
mount --make-rprivate /
mount -t tmpfs -o mode=0755 "$name" "$dir"
mkdir "$dir/upper" "$dir/work" "$dir/root"
mount -t overlay -o "lowerdir=/,upperdir=$dir/upper,workdir=$dir/work" overlay "$dir/root"
root=$dir/root
n=0
for folder in "$@"; do
  [[ $(findmnt -n -o TARGET --target "$folder") == / ]] && continue
  n=$((n + 1))
  mkdir -p "$dir/extra$n/upper" "$dir/extra$n/work" "$root$folder"
  mount -t overlay -o "lowerdir=$folder,upperdir=$dir/extra$n/upper,workdir=$dir/extra$n/work" overlay "$root$folder"
done
mount -t proc proc "$root/proc"
mount --bind /sys "$root/sys"
mount -o remount,bind,ro "$root/sys"
mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup"
mount --rbind /dev "$root/dev"
: >"$root/etc/machine-id"
# What the lab boots into: nothing but what the tests start.
cat >"$root/etc/systemd/system/qvlab.target" <<UNIT
[Unit]
Description=the service lab
DefaultDependencies=no
UNIT
hostname "$name"
cd "$root"
mkdir -p .lab-old-root
pivot_root . .lab-old-root
umount -l /.lab-old-root
rmdir /.lab-old-root
exec env container="$name" /lib/systemd/systemd --unit=qvlab.target
