#!/usr/bin/env bash
# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# Runs a command in a Debian 13 root that has Tcl 9.0, with the source tree
# mounted at /src and the command run there:
#   scripts/tcl9root.sh COMMAND [ARG...]
# Debian 12 has no Tcl 9. The root is made once with debootstrap (its
# default mirror) and kept outside the source tree, in
# ${TAVO_TCL9_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/tavo/trixie}; it is made
# afresh when the package list below changes. Needs root, for debootstrap,
# chroot and the bind mounts, which are undone when the command ends.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
source scripts/roots.sh

packages=tcl9.0,tcl9.0-dev,tcl9.0-doc,tcl9.0-thread,tcllib,g++,cmake,make,libgtest-dev,binutils,groff-base,python3,valgrind,clang-tidy,cppcheck
root=${TAVO_TCL9_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/tavo/trixie}

if [ "$(id -u)" -ne 0 ]; then
  echo "the Tcl 9 stage needs root (debootstrap, chroot, mount);" >&2
  echo "  run this as root, or make the root yourself:" >&2
  echo "  debootstrap --variant=minbase --include=$packages trixie $root" >&2
  exit 1
fi

make_root trixie "$packages" "$root" "the Tcl 9 root"
trap unmount_all EXIT
bind /proc "$root/proc"
bind /dev "$root/dev"
# A separate mount, which a bind of /dev does not carry along.
if mountpoint -q /dev/shm; then
  bind /dev/shm "$root/dev/shm"
fi
bind "$src" "$root/src"

quoted=$(printf '%q ' "$@")
chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root \
  LANG=C.UTF-8 TERM="${TERM:-dumb}" /bin/bash -c "cd /src && $quoted"
