#!/usr/bin/env bash
# Times the script interpreter against Lua 5.1 on the same small programs, found in
# bench/scripts as NAME.qsf (run by qsrun) and NAME.lua (run by lua5.1):
#   fib     recursive calls, fib(27)
#   loop    a nested loop of ten million iterations
#   method  one million method calls on an object of a scripted class
# Each pair runs alternately, after one untimed warm-up of each, and the median wall
# time of the timed runs counts. Both programs print their result, and the two
# results must agree, so neither side can win by doing less.
#
#   bench/script_bench.sh <bench build dir>
#
# Prints one line per benchmark: name, unit, ours, peer (tab-separated, milliseconds).
# BENCH_RUNS sets the timed runs of each program (default 7).
set -euo pipefail

build=${1:?usage: script_bench.sh <bench build dir>}
build=$(cd "$build" && pwd)
runs=${BENCH_RUNS:-7}
scripts=$(cd "$(dirname "$0")/scripts" && pwd)
work="$build/script-work"

fail() {
    echo "script_bench: $*" >&2
    exit 1
}

qsrun=""
for candidate in "$build/bench/qsrun" "$build/tests/qsrun"; do
    if [ -x "$candidate" ]; then
        qsrun=$candidate
        break
    fi
done
[ -n "$qsrun" ] || fail "no qsrun program in $build"
lua=$(command -v lua5.1) || fail "lua5.1 is missing (Debian package lua5.1)"

# shellcheck source=bench/timing.sh
. "$(dirname "$0")/timing.sh"

no_preparation() { :; }

# compare LABEL NAME: times bench/scripts/NAME.qsf against bench/scripts/NAME.lua.
compare() {
    local label=$1 name=$2
    local ours=("$qsrun" "$scripts/$name.qsf") peer=("$lua" "$scripts/$name.lua")

    time_us "${ours[@]}"
    local ours_output peer_output
    ours_output=$(cat "$work/output")
    time_us "${peer[@]}"
    peer_output=$(cat "$work/output")
    [ "$ours_output" = "$peer_output" ] ||
        fail "$name: the programs disagree: qsrun printed '$ours_output', lua5.1 '$peer_output'"

    time_pair "$label" no_preparation "${ours[@]}" -- "${peer[@]}"
}

rm -rf "$work"
mkdir -p "$work"
compare "script: fib(27) / lua5.1" fib
compare "script: nested loop 10M / lua5.1" loop
compare "script: method calls 1M / lua5.1" method
rm -rf "$work"
