#!/usr/bin/env bash
# Builds bundler and runs it on the sample game data in samples/, so every command
# that exists can be seen working end to end. Output goes to build/samples-out.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" plain -DOSTREL_BUILD_TESTS=OFF
bundler="$top/build/plain/bundler"
out="$top/build/samples-out"
rm -rf "$out"
mkdir -p "$out"

step() {
  echo
  echo "\$ bundler $*"
  set +e
  "$bundler" "$@"
  local code=$?
  set -e
  echo "(exit code $code)"
}

cd "$top/samples"
step -h
step unpack-everything
