#!/usr/bin/env bash
# Times bundler compile-scripts on one generated source of 50,000 lines against Lua 5.1's
# compiler on the same program written in Lua: luac5.1 -p (parse only) and luac5.1 -o
# (parse and write the compiled chunk). The two sources are written by
# bench/script_source.awk, function for function. Each pair runs alternately, after one
# untimed warm-up of each, and the median wall time of the timed runs counts; peak
# memory is the median of the children's maximum resident set sizes.
#
#   bench/compile_bench.sh <bench build dir>
#
# Prints one line per benchmark: name, unit, ours, peer (tab-separated).
# BENCH_RUNS sets the timed runs of each command (default 7).
set -euo pipefail

build=${1:?usage: compile_bench.sh <bench build dir>}
build=$(cd "$build" && pwd)
runs=${BENCH_RUNS:-7}
bundler="$build/bundler"
work="$build/compile-work"

fail() {
    echo "compile_bench: $*" >&2
    exit 1
}

[ -x "$bundler" ] || fail "no bundler program in $build"
luac=$(command -v luac5.1) || fail "luac5.1 is missing (Debian package lua5.1)"
[ -x /usr/bin/time ] || fail "/usr/bin/time is missing (Debian package time)"

# shellcheck source=bench/timing.sh
. "$(dirname "$0")/timing.sh"

no_preparation() { :; }

rm -rf "$work"
mkdir -p "$work"
awk -v qsf="$work/generated.qsf" -v lua="$work/generated.lua" -f "$(dirname "$0")/script_source.awk"
lines=$(wc -l <"$work/generated.qsf")

# The compiled file is written beside its source, named as typed.
cd "$work"
ours=("$bundler" compile-scripts generated.qsf)
time_us "${ours[@]}"
[ -s generated.qxe ] || fail "compile-scripts wrote no generated.qxe"
time_us "$luac" -p generated.lua
time_us "$luac" -o generated.luac generated.lua

time_pair "compile-scripts ${lines} lines / luac -p" no_preparation "${ours[@]}" -- "$luac" -p generated.lua
time_pair "compile-scripts ${lines} lines / luac -o" no_preparation "${ours[@]}" -- "$luac" -o generated.luac generated.lua
printf 'compile-scripts peak memory / luac -o\tMB\t%s\t%s\n' \
    "$(peak_kb no_preparation "${ours[@]}" | awk '{ printf "%.2f", $1 / 1024 }')" \
    "$(peak_kb no_preparation "$luac" -o generated.luac generated.lua | awk '{ printf "%.2f", $1 / 1024 }')"
cd /
rm -rf "$work"
