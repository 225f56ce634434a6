#!/usr/bin/env bash
# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# Tries the package as a newcomer would, as root on a minimal Debian 12
# that has nothing but git: a pristine copy of a root made once with
# debootstrap, and in it
#   scripts/freshroot.sh demo      the README's demo command, scripts/demo.sh,
#                                  in a clone of this tree's committed state;
#                                  passes when the demo ends with its last line
#   scripts/freshroot.sh archive   the source archive alone, made from that
#                                  committed state as the README's Releases
#                                  section says: unpacked there, the packages
#                                  its tests use installed (scripts/setup.sh
#                                  test, and man-db), built, its tests run,
#                                  installed into /usr/local, then each
#                                  package loaded and each page found by man
#   scripts/freshroot.sh           both, each in a copy of its own
# The root is kept in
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
what=${1:-all}

case "$what" in
  demo|archive|all) ;;
  *) echo "usage: $0 [demo|archive|all]" >&2; exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "the fresh-root stage needs root (debootstrap, chroot, mount)" >&2
  exit 1
fi

make_root bookworm "$packages" "$base" "a minimal Debian 12 root"
scratch=
cleanup() {
  unmount_all
  rm -rf "$run"
  [ -z "$scratch" ] || rm -rf "$scratch"
}
trap cleanup EXIT

# A pristine copy of the root in $run, with the network and the .deb cache.
fresh_copy() {
  unmount_all
  echo "copying the pristine root to $run"
  rm -rf "$run"
  cp -a "$base" "$run"
  cp /etc/resolv.conf "$run/etc/resolv.conf"
  mkdir -p "$debs"
  bind /proc "$run/proc"
  bind /dev "$run/dev"
  bind "$debs" "$run/var/cache/apt/archives"
}

# Runs the script $1 as root in the copy, in a clean environment; its output
# goes to the log $2. Passes when it succeeds and its output ends with the
# line $3.
run_in_copy() {
  local script=$1 log=$2 last=$3 status=0
  chroot "$run" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM=dumb /bin/bash -c "$script" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || [ "$(tail -n 1 "$log")" != "$last" ]; then
    tail -n 30 "$log"
    echo "failed on a minimal Debian 12 (exit $status); see $log" >&2
    return 1
  fi
}

demo() {
  local log=${TAVO_FRESH_LOG:-$src/build-freshroot.log}
  fresh_copy
  git -c advice.detachedHead=false clone -q "$src" "$run/root/tavo"
  echo "running scripts/demo.sh there as root (log: $log)"
  run_in_copy 'cd /root/tavo && scripts/demo.sh' "$log" \
    '   after unstack: " and the rest of the file"'
  echo "the demo ran on a minimal Debian 12"
}

archive() {
  local log=${TAVO_FRESH_ARCHIVE_LOG:-$src/build-freshroot-archive.log} name
  scratch=$(mktemp -d)
  echo "making the source archive from a clone of the committed tree"
  git -c advice.detachedHead=false clone -q "$src" "$scratch/tavo"
  cmake -S "$scratch/tavo" -B "$scratch/build" -DTAVO_TESTS=OFF >/dev/null
  cmake --build "$scratch/build" --target package_source >/dev/null
  name=$(cd "$scratch/build" && ls tavo-*.tar.gz)
  fresh_copy
  cp "$scratch/build/$name" "$run/root/"
  echo "building, testing and installing $name there as root (log: $log)"
  # What a packager does: the build's and the tests' packages, the
  # README's build, its tests, its install; then a new shell and man must
  # find everything in /usr/local without being told.
  cat >"$run/root/from-archive.sh" <<'SCRIPT'
set -euo pipefail
name=$1 version=${1#tavo-}
version=${version%.tar.gz}
cd /root && tar xzf "$name" && cd "tavo-$version"
scripts/setup.sh test >/dev/null
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends man-db >/dev/null
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j4
ctest --test-dir build -j4 --output-on-failure
cmake --install build
cd /
tclsh8.6 <<'TCL'
package require Tavo
foreach name [lsort [package names]] {
    if {$name eq "Tavo" || [string match tavo::* $name]} {
        set version [package require $name]
        puts "$name $version [package ifneeded $name $version]"
    }
}
TCL
for page in transform unstack Tavo tavo_library tavo::zlib tavo::base64 tavo::limit; do
  man -w "$page"
  man "$page" >/tmp/page.txt 2>/dev/null
  grep -q 'license\.terms' /tmp/page.txt
done
test -f "/usr/local/lib/tcltk/tavo$version/license.terms"
echo 'the source archive built, passed its tests and installed'
SCRIPT
  run_in_copy "bash /root/from-archive.sh $name" "$log" \
    'the source archive built, passed its tests and installed'
  echo "the source archive alone built, passed its tests and installed on a minimal Debian 12"
}

case "$what" in
  demo) demo ;;
  archive) archive ;;
  all) demo && archive ;;
esac
