# shellcheck shell=bash disable=SC2154  # work and runs are the caller's
# Timing helpers shared by the benchmark scripts; sourced, not run. The caller sets
# `work` (a scratch folder), `runs` (timed runs of each command) and a `fail` function.

# Runs one command with its output kept in $work/output and sets elapsed_us to its
# wall time in microseconds. A command that fails ends the benchmark with its error
# output.
elapsed_us=0
time_us() {
    local start=${EPOCHREALTIME/[.,]/}
    if ! "$@" >"$work/output" 2>"$work/last-error"; then
        cat "$work/last-error" >&2
        fail "failed: $*"
    fi
    local end=${EPOCHREALTIME/[.,]/}
    elapsed_us=$((end - start))
}

median() {
    sort -n | awk '{ value[NR] = $1 } END {
        if (NR % 2) print value[(NR + 1) / 2]; else print (value[NR / 2] + value[NR / 2 + 1]) / 2 }'
}

# peak_kb PREPARE COMMAND...: the median peak resident set, in KB, of `runs` runs of
# COMMAND (through /usr/bin/time), with PREPARE run before each.
peak_kb() {
    local prepare=$1 run sizes=()
    shift
    for ((run = 0; run < runs; run++)); do
        "$prepare"
        /usr/bin/time -f %M -o "$work/peak" "$@" >/dev/null 2>&1 || fail "failed: $*"
        sizes+=("$(tail -n 1 "$work/peak")")
    done
    printf '%s\n' "${sizes[@]}" | median
}

# time_pair NAME PREPARE OURS... -- PEER...
# Times both commands `runs` times, taking turns on which goes first so neither always
# runs after the other, and prints "NAME<TAB>ms<TAB>ours<TAB>peer" with the medians.
# PREPARE is run before every run of either command, outside the timing.
time_pair() {
    local name=$1 prepare=$2
    shift 2
    local ours=() peer=()
    while [ "$1" != "--" ]; do ours+=("$1"); shift; done
    shift
    peer=("$@")

    local ours_times=() peer_times=() run
    # What earlier steps wrote (this benchmark's set-up, the benchmarks before it) goes
    # to the disk first: its writeback would otherwise land in whichever runs come
    # next, and weigh most on a command that writes files of its own.
    sync
    for ((run = 0; run < runs; run++)); do
        if ((run % 2 == 0)); then
            "$prepare"; time_us "${ours[@]}"; ours_times+=("$elapsed_us")
            "$prepare"; time_us "${peer[@]}"; peer_times+=("$elapsed_us")
        else
            "$prepare"; time_us "${peer[@]}"; peer_times+=("$elapsed_us")
            "$prepare"; time_us "${ours[@]}"; ours_times+=("$elapsed_us")
        fi
    done
    local ours_median peer_median
    ours_median=$(printf '%s\n' "${ours_times[@]}" | median)
    peer_median=$(printf '%s\n' "${peer_times[@]}" | median)
    awk -v name="$name" -v ours="$ours_median" -v peer="$peer_median" \
        'BEGIN { printf "%s\tms\t%.2f\t%.2f\n", name, ours / 1000, peer / 1000 }'
}
