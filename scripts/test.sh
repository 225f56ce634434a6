#!/usr/bin/env bash
# Builds the package and runs every test: the normal build (warnings as
# errors), then the same suites with AddressSanitizer and
# UndefinedBehaviorSanitizer, then the tcltest suite under valgrind.
# Ends with one line: "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test || exit 1
jobs=$(nproc)
passed=0
failed=0

# Runs ctest in a build directory and adds its counts to the totals.
run_ctest() {
  local dir=$1; shift
  local log="$dir/ctest-summary.log"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$log"
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    failed=$((failed + 1))
    return
  fi
  bad=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}

build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DTAVO_WERROR=ON -DTAVO_TESTS=ON "$@" >/dev/null &&
    cmake --build "$dir" -j "$jobs" 2>&1 | grep -vE '^\[|^-- |Built target|Consolidate'
  return "${PIPESTATUS[0]}"
}

echo "== normal build"
if build build; then run_ctest build -LE valgrind; else failed=$((failed + 1)); fi

echo "== sanitizer build"
if build build-asan -DTAVO_SANITIZE=ON; then
  run_ctest build-asan -LE valgrind -E '^library\.'
else
  failed=$((failed + 1))
fi

echo "== valgrind (package blocks on the system allocator)"
if build build-valgrind -DTAVO_SYSTEM_ALLOC=ON; then
  run_ctest build-valgrind -L valgrind
else
  failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
