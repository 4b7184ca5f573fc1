#!/usr/bin/env bash
# Builds the tree with clang as scripts/fuzz.sh does and runs each fuzz harness on its
# seeds once, so that a line clang refuses or warns about cannot come back unseen while
# the tests build with GCC. Then builds the tree twice with GCC, plainly and with the
# sanitizers, and runs every test in both. The sanitizer tree also replays each fuzz
# harness's seed inputs (the fuzz_replay.* tests).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
echo "=== clang build and fuzz harnesses on their seeds ==="
"$top/scripts/fuzz.sh" 0
jobs=$(nproc)
for kind in plain asan; do
  echo "=== $kind build ==="
  "$top/scripts/build.sh" "$kind"
  echo "=== $kind tests ==="
  # intercept_tls_get_addr=0: GCC 12's leak checker guesses where a loaded library's
  # thread-local block starts from the block's address alone, and a block that lands
  # 16 bytes past a page boundary is misread and crashes the scan at exit, after every
  # test has passed. Without the guess those blocks are reached as the heap they are.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$top/build/$kind" --output-on-failure --parallel "$jobs"
done
