#!/usr/bin/env bash
# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# Puts tcllib's digest packages md5, sha1 and sha256 into DIR, for the
# tests of tavo::digest, which uses them when they are installed:
#   scripts/digests.sh DIR
# They come from this Debian's tcllib package, downloaded (not installed)
# and unpacked in part: only its md5/ and sha1/ directories are taken.
# Does nothing when DIR already has them.
set -euo pipefail
dir=$(realpath -m "$1")
if [ -f "$dir/md5/pkgIndex.tcl" ] && [ -f "$dir/sha1/pkgIndex.tcl" ]; then
  exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
if ! apt-get download tcllib >/dev/null 2>&1; then
  apt-get update -q >/dev/null
  apt-get download tcllib >/dev/null
fi
dpkg-deb --fsys-tarfile tcllib_*.deb |
  tar -x --wildcards './usr/share/tcltk/tcllib*/md5/*' './usr/share/tcltk/tcllib*/sha1/*'
mkdir -p "$dir"
cp -r usr/share/tcltk/tcllib*/md5 usr/share/tcltk/tcllib*/sha1 "$dir"/
