# shellcheck shell=bash disable=SC2154  # work, runs and build are the caller's
# Timing helpers shared by the benchmark scripts; sourced, not run. The caller sets
# `work` (a scratch folder), `runs` (timed runs of each command) and a `fail` function,
# and for build_peer `build` (the bench build's folder).

# Runs this shell, and every command it starts from now on, on one processor: BENCH_CPU,
# else the last one the shell may use. A virtual machine's processors can differ in
# speed, and which ones are slow changes while the machine runs: at one moment five of
# eight took 0.45-0.52 s for assimp's import of the 100k-triangle model and the other
# three 0.32-0.38 s. A command that lands on another processor than its peer measures that
# lottery, not itself: the export at 100k came out anywhere from 1.3 to 1.8 times its
# peer unpinned, and 1.15 to 1.16 times on either kind of processor pinned. Only for
# benchmarks of single-threaded programs (the bundler's reads in the background have
# threads). taskset comes with util-linux; without it the runs go where the system
# puts them. In a subshell, only the subshell is pinned.
pin_to_one_processor() {
    command -v taskset >/dev/null || return 0
    local allowed cpu
    allowed=$(awk '/^Cpus_allowed_list/ { print $2 }' /proc/self/status)
    cpu=${BENCH_CPU:-${allowed##*[,-]}}
    taskset -cp "$cpu" "$BASHPID" >/dev/null || {
        echo "cannot run the benchmarks on processor $cpu" >&2
        return 1
    }
}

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
    local ours=() peer_command=()
    split_commands "$@"
    local ours_times=() peer_times=()
    take_turns "$prepare" time_pair_side
    local ours_median peer_median
    ours_median=$(printf '%s\n' "${ours_times[@]}" | median)
    peer_median=$(printf '%s\n' "${peer_times[@]}" | median)
    awk -v name="$name" -v ours="$ours_median" -v peer="$peer_median" \
        'BEGIN { printf "%s\tms\t%.2f\t%.2f\n", name, ours / 1000, peer / 1000 }'
}

# time_pair_side SIDE: one timed run of time_pair's command of SIDE (ours or peer).
time_pair_side() {
    if [ "$1" = ours ]; then
        time_us "${ours[@]}"; ours_times+=("$elapsed_us")
    else
        time_us "${peer_command[@]}"; peer_times+=("$elapsed_us")
    fi
}

# split_commands OURS... -- PEER...: the two commands of a comparison, into the
# caller's arrays `ours` and `peer_command` (declared local there).
split_commands() {
    ours=()
    while [ "$1" != "--" ]; do ours+=("$1"); shift; done
    shift
    peer_command=("$@")
}

# take_turns PREPARE MEASURE: `runs` rounds in which MEASURE is called once with "ours"
# and once with "peer", PREPARE before each call; ours goes first in even rounds and the
# peer in odd ones, so that neither always runs after the other. What earlier steps
# wrote (the benchmark's set-up, the benchmarks before it) goes to the disk first: its
# writeback would otherwise land in whichever runs come next, and weigh most on a
# command that writes files of its own.
take_turns() {
    local prepare=$1 measure=$2 run side
    sync
    for ((run = 0; run < runs; run++)); do
        local order=(ours peer)
        ((run % 2 == 0)) || order=(peer ours)
        for side in "${order[@]}"; do
            "$prepare"
            "$measure" "$side"
        done
    done
}

# The processor time (user and system, in microseconds) of the commands this shell has
# run and waited for so far, in processor_us. `times` runs in this shell (a subshell
# starts its count again), and its output is read without starting a process, which
# would count in the next measurement.
processor_us=0
processor_time_so_far() {
    local children_user children_system
    times >"$work/times"
    { read -r _; read -r children_user children_system; } <"$work/times"
    processor_us=0
    add_to_processor_us "$children_user"
    add_to_processor_us "$children_system"
}

# add_to_processor_us TIME: adds a time as `times` prints it ("1m2.345s").
add_to_processor_us() {
    local minutes=${1%%m*} seconds=${1#*m}
    seconds=${seconds%s}
    processor_us=$((processor_us + (10#$minutes * 60 + 10#${seconds%.*}) * 1000000 + 10#${seconds#*.} * 1000))
}

# measure_wall_and_processor NAME PREPARE OURS... -- PEER...: as time_pair, printing two
# rows: the medians of the wall time and of the processor time. The caller runs it on one
# processor (pin_to_one_processor).
measure_wall_and_processor() {
    local name=$1 prepare=$2
    shift 2
    local ours=() peer_command=()
    split_commands "$@"
    local ours_wall=() ours_processor=() peer_wall=() peer_processor=()
    take_turns "$prepare" wall_and_processor_side
    printf '%s, wall time\tms\t%s\t%s\n' "$name" "$(median_ms "${ours_wall[@]}")" "$(median_ms "${peer_wall[@]}")"
    printf '%s, processor time\tms\t%s\t%s\n' "$name" "$(median_ms "${ours_processor[@]}")" \
        "$(median_ms "${peer_processor[@]}")"
}

# wall_and_processor_side SIDE: one run of measure_wall_and_processor's command of SIDE
# (ours or peer), its wall time and processor time added to that function's lists.
wall_and_processor_side() {
    local before
    processor_time_so_far
    before=$processor_us
    if [ "$1" = ours ]; then
        time_us "${ours[@]}"
        processor_time_so_far
        ours_wall+=("$elapsed_us"); ours_processor+=("$((processor_us - before))")
    else
        time_us "${peer_command[@]}"
        processor_time_so_far
        peer_wall+=("$elapsed_us"); peer_processor+=("$((processor_us - before))")
    fi
}

# median_ms MICROSECONDS...: their median in milliseconds.
median_ms() { printf '%s\n' "$@" | median | awk '{ printf "%.2f", $1 / 1000 }'; }

# build_peer COMMIT TARGET: the program TARGET as this repository's history has it at
# COMMIT (git archive), built with the bench build's type, without tests, in
# <bench build dir>/peer-COMMIT (the caller's `build`) and kept there for later runs.
# Sets peer_program to its path.
peer_program=""
# Taken while this file is sourced: its path may be relative to a folder the caller leaves.
repository_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_peer() {
    local commit=$1 target=$2 peer_dir
    peer_dir="$build/peer-$commit"
    peer_program="$peer_dir/build/$target"
    [ -x "$peer_program" ] && return 0
    echo "Building the $target of $commit in $peer_dir ..." >&2
    if [ ! -d "$peer_dir/source" ]; then
        rm -rf "$peer_dir" && mkdir -p "$peer_dir/source.partial"
        git -C "$repository_top" archive "$commit" | tar -x -C "$peer_dir/source.partial" ||
            fail "cannot take $commit from the repository's history"
        mv "$peer_dir/source.partial" "$peer_dir/source"
    fi
    if ! {
        cmake -S "$peer_dir/source" -B "$peer_dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DOSTREL_BUILD_TESTS=OFF -DOSTREL_SANITIZE=OFF -DOSTREL_WERROR=ON &&
            cmake --build "$peer_dir/build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "$target"
    } >"$peer_dir/build.log" 2>&1; then
        cat "$peer_dir/build.log" >&2
        fail "the build of $commit failed"
    fi
}
