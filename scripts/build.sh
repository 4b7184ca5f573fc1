#!/usr/bin/env bash
# Configures and builds one flavour of the tree.
#   scripts/build.sh plain   -> build/plain
#   scripts/build.sh asan    -> build/asan (AddressSanitizer + UndefinedBehaviorSanitizer)
# The sanitizer tree is built with clang when it is installed: it then holds the fuzz
# harnesses too, so a full test run compiles the engine twice instead of three times.
# With OSTREL_BUILD_TARGET set, only that target (and what it needs) is built.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-plain}
shift || true
case "$kind" in
  plain) options=() ;;
  asan)
    options=(-DOSTREL_SANITIZE=ON)
    if command -v clang++ >/dev/null 2>&1; then export CC=clang CXX=clang++; fi ;;
  *) echo "usage: $0 plain|asan [cmake options...]" >&2; exit 2 ;;
esac
dir=$top/build/$kind
# A tree configured with another compiler cannot be switched: start it afresh.
if [ -f "$dir/CMakeCache.txt" ]; then
  cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt")
  wanted=$(command -v "${CXX:-c++}" || true)
  if [ -n "$wanted" ] && [ "$(readlink -f "$cached")" != "$(readlink -f "$wanted")" ]; then rm -rf "$dir"; fi
fi
cmake -S "$top" -B "$dir" -G Ninja -DOSTREL_WERROR=ON "${options[@]}" "$@" >/dev/null
cmake --build "$dir" --parallel "$(nproc)" ${OSTREL_BUILD_TARGET:+--target "$OSTREL_BUILD_TARGET"}
