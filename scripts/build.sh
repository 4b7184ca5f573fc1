#!/usr/bin/env bash
# Configures and builds one flavour of the tree.
#   scripts/build.sh plain   -> build/plain
#   scripts/build.sh asan    -> build/asan (AddressSanitizer + UndefinedBehaviorSanitizer)
# With OSTREL_BUILD_TARGET set, only that target (and what it needs) is built.
# It runs CMAKE_BUILD_PARALLEL_LEVEL jobs at once when that is set, else one per core.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-plain}
shift || true
case "$kind" in
  plain) options=() ;;
  asan)  options=(-DOSTREL_SANITIZE=ON) ;;
  *) echo "usage: $0 plain|asan [cmake options...]" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$top/build/$kind" -G Ninja -DOSTREL_WERROR=ON "${options[@]}" "$@" >/dev/null
# A number after --parallel overrides CMAKE_BUILD_PARALLEL_LEVEL, so the default must not hide it.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
cmake --build "$top/build/$kind" --parallel "$jobs" ${OSTREL_BUILD_TARGET:+--target "$OSTREL_BUILD_TARGET"}
