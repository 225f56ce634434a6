#!/usr/bin/env bash
# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# Builds the package and runs every test on both hosts: Tcl 8.6 here, and
# Tcl 9.0 in a Debian 13 root (scripts/tcl9root.sh). On each host: the
# normal build (warnings as errors), clang-tidy and cppcheck over the
# sources as that build compiles them, the same suites with AddressSanitizer
# and UndefinedBehaviorSanitizer, and the suites under valgrind. Then both
# builds are installed into one prefix, where each shell must find its
# own, and on a minimal Debian 12 (scripts/freshroot.sh) the README's demo
# command runs, and the source archive alone builds, passes its tests and
# installs. Ends with one line: "N passed, N failed, N skipped".
#   scripts/test.sh            everything
#   scripts/test.sh --host-only TCLSH SUFFIX
#                              the stages for one host, build
#                              directories build$SUFFIX* (used inside the root)
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
passed=0
failed=0
skipped=0

# Runs ctest in a build directory and adds its counts to the totals. ctest
# counts a skipped test as passed: skips are counted apart, each with the
# reason its output gives.
run_ctest() {
  local dir=$1; shift
  local log="$dir/ctest-summary.log"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$log"
  local line total bad skips name
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    failed=$((failed + 1))
    return
  fi
  bad=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  skips=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$log")
  for name in $(sed -nE 's/^[[:space:]]+[0-9]+ - (.*) \(Skipped\)$/\1/p' "$log"); do
    echo "skipped $name in $dir: $(skip_reason "$dir" "$name")"
  done
  passed=$((passed + total - bad - skips))
  failed=$((failed + bad))
  skipped=$((skipped + skips))
}

# The line of a skipped test's output that says why ("skipped: ...").
skip_reason() {
  local reason
  reason=$(awk -v name="$2" '
    $0 ~ "^[0-9]+/[0-9]+ Test: " name "$" { inside = 1; next }
    inside && /^Test time/ { exit }
    inside && /^skipped/ { sub(/^skipped: */, ""); print; exit }' "$1/Testing/Temporary/LastTest.log")
  echo "${reason:-no reason given}"
}

build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DTAVO_WERROR=ON -DTAVO_TESTS=ON "$@" >/dev/null &&
    cmake --build "$dir" -j "$jobs" 2>&1 | grep -vE '^\[|^-- |Built target|Consolidate'
  return "${PIPESTATUS[0]}"
}

# clang-tidy (.clang-tidy) and cppcheck over the package's sources, each
# file as the build in $1 compiles it: with that host's tcl.h. Each tool
# counts as one test, which any finding fails; its output is in $1.
static_analysis() {
  local dir=$1 db=$PWD/$1/compile_commands.json start=$SECONDS sources
  mapfile -t sources < <(sed -nE "s|^ *\"file\": \"($PWD/src/[^/\"]+\.cpp)\",?\$|\1|p" \
    "$db" 2>/dev/null)
  if [ ${#sources[@]} -eq 0 ]; then
    echo "no compile database for src/ in $dir"
    failed=$((failed + 2))
    return
  fi
  echo "clang-tidy $(clang-tidy --version 2>&1 | grep -oE 'version [0-9.]+' | head -n 1)"
  if clang-tidy -p "$dir" --quiet "${sources[@]}" >"$dir/clang-tidy.log" 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
  grep -vE '^[0-9]+ warnings? generated\.$|^\[[0-9]+/[0-9]+\] Processing file ' "$dir/clang-tidy.log"
  cppcheck --version
  # Newer releases (2.17 in the root) cut the analysis of branches short
  # unless told not to. The database goes by its full path: given a
  # relative one, cppcheck shortens the file names and the filter misses
  # them. The host's headers are read for their macros, not checked.
  local level=()
  # Read whole first: grep -q may leave cppcheck writing to a closed pipe,
  # which pipefail then counts as no such option.
  local help
  help=$(cppcheck --help 2>/dev/null)
  if grep -q -- '--check-level=' <<<"$help"; then
    level=(--check-level=exhaustive)
  fi
  if cppcheck --project="$db" --file-filter="$PWD/src/*" \
      --enable=warning,performance,portability --std=c++17 "${level[@]}" --inline-suppr \
      --suppress='*:/usr/include/*' --error-exitcode=1 --quiet >"$dir/cppcheck.log" 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
  cat "$dir/cppcheck.log"
  echo "static analysis: $((SECONDS - start)) s"
}

# The stages for the host whose shell is $1, in build$2*.
host_stages() {
  local tclsh=$1 suffix=$2 host
  host=$("$tclsh" <<<'puts [info patchlevel]')
  # tcllib's digest packages, for the tests of tavo::digest.
  local digests=$PWD/build$suffix-digests
  if ! scripts/digests.sh "$digests"; then
    echo "could not get tcllib's md5 and sha1 packages for the digest tests"
    failed=$((failed + 1))
  fi
  echo "== Tcl $host: normal build"
  if build "build$suffix" -DTCL_TCLSH="$tclsh" -DTAVO_DIGEST_DIR="$digests" \
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON; then
    run_ctest "build$suffix" -LE valgrind
  else
    failed=$((failed + 1))
  fi

  echo "== Tcl $host: static analysis"
  static_analysis "build$suffix"

  echo "== Tcl $host: sanitizer build"
  if build "build$suffix-asan" -DTCL_TCLSH="$tclsh" -DTAVO_DIGEST_DIR="$digests" \
      -DTAVO_SANITIZE=ON; then
    # library.exports and library.install run here as well: the exports of
    # the instrumented library, and its install loaded by a tclsh with the
    # runtimes preloaded. library.source_archive builds a package of its
    # own, without the sanitizers, as the normal build's run already did.
    run_ctest "build$suffix-asan" -LE valgrind -E '^library\.source_archive$'
  else
    failed=$((failed + 1))
  fi

  echo "== Tcl $host: valgrind (package blocks on the system allocator)"
  if build "build$suffix-valgrind" -DTCL_TCLSH="$tclsh" -DTAVO_DIGEST_DIR="$digests" \
      -DTAVO_SYSTEM_ALLOC=ON; then
    run_ctest "build$suffix-valgrind" -L valgrind
  else
    failed=$((failed + 1))
  fi
}

if [ "${1:-}" = "--host-only" ]; then
  host_stages "$2" "$3"
  echo "$passed passed, $failed failed, $skipped skipped"
  [ "$failed" -eq 0 ]
  exit
fi

scripts/setup.sh test || exit 1
# The Debian 13 root first: the 8.6 build's windows.cross9 reads its Tcl 9
# headers.
scripts/tcl9root.sh true || failed=$((failed + 1))
host_stages "$(command -v tclsh8.6)" ""

echo "== Tcl 9.0, in a Debian 13 root"
log=build-tcl9.log
scripts/tcl9root.sh scripts/test.sh --host-only /usr/bin/tclsh9.0 -tcl9 2>&1 | tee "$log"
summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$' "$log" | tail -n 1)
if [ -n "$summary" ]; then
  read -r p _ f _ k _ <<<"${summary//,/}"
  passed=$((passed + p))
  failed=$((failed + f))
  skipped=$((skipped + k))
else
  failed=$((failed + 1))
fi

echo "== both hosts installed into one prefix"
if scripts/check_both_hosts.sh build build-tcl9; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi

echo "== the README's demo command on a minimal Debian 12"
if scripts/freshroot.sh demo; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi

echo "== the source archive alone on a minimal Debian 12: build, tests, install"
if scripts/freshroot.sh archive; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
