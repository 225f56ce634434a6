#!/usr/bin/env bash
# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# Installs an 8.6 build and a Tcl 9 build into one prefix and checks that
# `package require Tavo` gives each shell its own library from there:
# tclsh8.6 here, tclsh9.0 in the Debian 13 root.
#   scripts/check_both_hosts.sh BUILD86 BUILD9
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=build-both-hosts
rm -rf "$prefix"
cmake --install "$1" --prefix "$PWD/$prefix" >/dev/null
scripts/tcl9root.sh cmake --install "$2" --prefix "/src/$prefix" >/dev/null
probe='package require Tavo; puts [file tail [lindex [package ifneeded Tavo 1.0] end-1]]'
got86=$(TCLLIBPATH="$PWD/$prefix/lib/tcltk" tclsh8.6 <<<"$probe")
got9=$(scripts/tcl9root.sh env TCLLIBPATH="/src/$prefix/lib/tcltk" tclsh9.0 <<<"$probe")
echo "tclsh8.6 loads $got86; tclsh9.0 loads $got9"
[ "$got86" = tavo10.so ] && [ "$got9" = tcl9tavo10.so ]
