#!/usr/bin/env bash
# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# Installs the Debian packages that a task needs, when they are missing.
#   scripts/setup.sh demo|test|bench
# As root it runs apt-get itself; otherwise it prints the exact line to run
# and fails.
set -euo pipefail

packages=(cmake make g++ tcl8.6 tcl8.6-dev)
case "${1:-demo}" in
  demo) ;;
  bench) packages+=(valgrind tcl-thread tcllib) ;;  # -mode callgrind, threads.tcl, library.tcl
  test) packages+=(libgtest-dev tcl-thread valgrind groff-base python3 debootstrap binutils-mingw-w64-x86-64
                   g++-mingw-w64-x86-64 icoutils clang-tidy cppcheck tcllib) ;;
  *) echo "usage: $0 demo|test|bench" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages; run as root:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
