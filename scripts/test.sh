#!/usr/bin/env bash
# Builds the tree twice, plainly and with the sanitizers, and runs every test in both.
# The sanitizer tree also replays each fuzz harness's seed inputs (the fuzz_replay.*
# tests); scripts/fuzz.sh does the fuzzing itself, with clang.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
jobs=$(nproc)
for kind in plain asan; do
  echo "=== $kind build ==="
  "$top/scripts/build.sh" "$kind"
  echo "=== $kind tests ==="
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$top/build/$kind" --output-on-failure --parallel "$jobs"
done
