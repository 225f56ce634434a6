#!/usr/bin/env bash
# Builds the package and runs the demo: a short tour of the examples.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh demo
cmake -S . -B build -DTAVO_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
TAVO_LIBRARY_DIR="$PWD/build" tclsh examples/demo.tcl
