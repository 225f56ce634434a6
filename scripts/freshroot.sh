#!/usr/bin/env bash
# Runs the README's demo command as a new user would, as root on a minimal
# Debian 12 that has nothing but git: a pristine copy of a root made once
# with debootstrap, a clone of this tree's committed state in it, and
#   scripts/demo.sh
# there. Passes when the demo ends with its last line. The root is kept in
# ${TAVO_FRESH_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/tavo/bookworm}, made
# afresh when the package list below changes; each run works in a copy,
# removed afterwards, so no package stays from one run to the next (the
# downloaded .deb files do, in a cache beside the root). Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
source scripts/roots.sh

packages=git,ca-certificates
base=${TAVO_FRESH_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/tavo/bookworm}
run=$base.run
debs=$base.debs
log=${TAVO_FRESH_LOG:-$src/build-freshroot.log}

if [ "$(id -u)" -ne 0 ]; then
  echo "the fresh-root stage needs root (debootstrap, chroot, mount)" >&2
  exit 1
fi

make_root bookworm "$packages" "$base" "a minimal Debian 12 root"
cleanup() {
  unmount_all
  rm -rf "$run"
}
trap cleanup EXIT

echo "copying the pristine root to $run"
rm -rf "$run"
cp -a "$base" "$run"
cp /etc/resolv.conf "$run/etc/resolv.conf"
mkdir -p "$debs"
bind /proc "$run/proc"
bind /dev "$run/dev"
bind "$debs" "$run/var/cache/apt/archives"
git -c advice.detachedHead=false clone -q "$src" "$run/root/tavo"

echo "running scripts/demo.sh there as root (log: $log)"
status=0
chroot "$run" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  HOME=/root LANG=C.UTF-8 TERM=dumb /bin/bash -c 'cd /root/tavo && scripts/demo.sh' \
  >"$log" 2>&1 || status=$?
last='   after unstack: " and the rest of the file"'
if [ "$status" -ne 0 ] || [ "$(tail -n 1 "$log")" != "$last" ]; then
  tail -n 20 "$log"
  echo "the demo failed on a minimal Debian 12 (exit $status); see $log" >&2
  exit 1
fi
echo "the demo ran on a minimal Debian 12"
