# The VM suite's runner, run by the guest's /init from the job folder with busybox's sh. It
# mounts the host's root, shared read-only, with fresh proc, sys, dev, tmp and run over it and
# the job folder at /run/qv-job, and runs each program listed in /job/programs chrooted there,
# so that our test binaries find their libraries as on the host; /job/args holds their
# arguments, one a line. Each test makes its own network namespaces. The last line it prints is
# the closing line the host looks for.
host=/host
mkdir -p "$host"
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose,ro host "$host" || {
  echo "qv-vm-runner: cannot mount the host's root"
  exit 2
}
for fs in proc:proc sysfs:sys devtmpfs:dev tmpfs:tmp tmpfs:run; do
  mount -t "${fs%%:*}" "${fs%%:*}" "$host/${fs#*:}" || {
    echo "qv-vm-runner: cannot mount ${fs%%:*} on $host/${fs#*:}"
    exit 2
  }
done

mkdir -p "$host/run/qv-job" && mount -o bind /job "$host/run/qv-job" || {
  echo "qv-vm-runner: cannot mount the job folder on $host/run/qv-job"
  exit 2
}

set --
while IFS= read -r arg; do set -- "$@" "$arg"; done </job/args

total=0
failed=0
while IFS= read -r program; do
  total=$((total + 1))
  echo "qv-vm-runner: running $program"
  chroot "$host" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp TMPDIR=/tmp \
    "$program" --gtest_color=no "$@" </dev/null
  rc=$?
  echo "qv-vm-runner: $program exited with status $rc"
  [ "$rc" -eq 0 ] || failed=$((failed + 1))
done </job/programs

echo "qv-vm-runner: done, $failed of $total programs failed"
[ "$failed" -eq 0 ] && [ "$total" -gt 0 ]
