#!/usr/bin/env bash
# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# Builds the package and runs the demo: a short tour of the examples.
# Uses a build directory of its own, and runs the demo in the shell of the
# host that CMake built for (Debian's tcl8.6 has no plain "tclsh").
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh demo
echo "building the package in build-demo"
cmake -S . -B build-demo -DTAVO_TESTS=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" >/dev/null
tclsh=$(sed -n 's/^TCL_TCLSH:FILEPATH=//p' build-demo/CMakeCache.txt)
echo "running examples/demo.tcl in $tclsh"
TAVO_LIBRARY_DIR="$PWD/build-demo" "$tclsh" examples/demo.tcl
