#!/usr/bin/env bash
# Times bundler's quick-bundle, list and extract against tar doing the same job on the
# same tree: tar -cf, tar -tvf and tar -xf. Two trees: a copy of the system's time-zone
# data (many small files) and a generated tree of game-like files (a few thousand files,
# about 170 MB); extract runs into an empty folder and over a whole copy. Each pair runs alternately, after one untimed warm-up of each, and the
# median wall time of the timed runs counts. Output goes to the page cache; pending
# writes are flushed before each timed run, outside the timing.
#
# quick-bundle alone, with its peak memory beside tar's (the median of the runs' maximum
# resident set sizes), also packs 10,000 small generated files and a copy of the
# time-zone data together with /usr/share/doc; its peak memory is measured on the
# generated tree too, whose largest files take megabytes.
#
#   bench/bundler_bench.sh <bench build dir>
#
# Prints one line per benchmark: name, unit, ours, peer (tab-separated, milliseconds).
# BENCH_RUNS sets the timed runs of each command (default 7).
set -euo pipefail

build=${1:?usage: bundler_bench.sh <bench build dir>}
build=$(cd "$build" && pwd)
runs=${BENCH_RUNS:-7}
bundler="$build/bundler"
generator="$build/bench/bench_tree_generator"
data="$build/data"
work="$build/work"

fail() {
    echo "bundler_bench: $*" >&2
    exit 1
}

[ -x "$bundler" ] || fail "no bundler program in $build"
[ -x "$generator" ] || fail "no tree generator in $build/bench"
[ -x /usr/bin/time ] || fail "/usr/bin/time is missing (Debian package time)"

# The trees are made once and kept in build/bench/data.
prepare_trees() {
    mkdir -p "$data"
    if [ ! -d "$data/tzdata" ]; then
        [ -d /usr/share/zoneinfo ] || fail "/usr/share/zoneinfo is missing (Debian package tzdata)"
        rm -rf "$data/tzdata.partial"
        # Links become plain files: a bundle holds files and folders only.
        cp -rL /usr/share/zoneinfo "$data/tzdata.partial"
        mv "$data/tzdata.partial" "$data/tzdata"
    fi
    # The name carries the generator's layout version: a new layout makes a new tree.
    "$generator" "$data/generated-v1" >&2
    if [ ! -d "$data/small-files" ]; then
        rm -rf "$data/small-files.partial"
        # 100 folders of 100 text files, 64 bytes to 4 KB each, the same on every machine.
        awk -v top="$data/small-files.partial" 'BEGIN {
            for (d = 0; d < 100; d++) {
                folder = sprintf("%s/area%02d", top, d)
                system("mkdir -p " folder)
                for (f = 0; f < 100; f++) {
                    name = sprintf("%s/file%03d.txt", folder, f)
                    size = 64 + (d * 100 + f) * 7919 % 4000
                    for (i = 0; i < size; i += 64) printf "%063d\n", i + f > name
                    close(name)
                }
            }
        }'
        mv "$data/small-files.partial" "$data/small-files"
    fi
    if [ ! -d "$data/zoneinfo-doc" ]; then
        [ -d /usr/share/doc ] || fail "/usr/share/doc is missing"
        rm -rf "$data/zoneinfo-doc.partial"
        mkdir -p "$data/zoneinfo-doc.partial"
        cp -rL /usr/share/zoneinfo "$data/zoneinfo-doc.partial/zoneinfo"
        cp -r /usr/share/doc "$data/zoneinfo-doc.partial/doc"
        # Both tools must pack the same files: tar keeps a link as a link, bundles hold
        # files only; and a name that differs only in case from another is left out of
        # a bundle with an error, so the spellings that engine paths do not reach go.
        find "$data/zoneinfo-doc.partial" -type l -delete
        find "$data/zoneinfo-doc.partial" -depth -name '*[[:upper:]]*' -print0 |
            while IFS= read -r -d '' path; do
                name=${path##*/}
                if [ -e "${path%/*}/${name,,}" ]; then rm -rf "$path"; fi
            done
        mv "$data/zoneinfo-doc.partial" "$data/zoneinfo-doc"
    fi
}

# The time of quick-bundle of one tree beside tar -cf's.
compare_quick_bundle() {
    local label=$1 tree=$2
    compare "$label: quick-bundle / tar -cf" fresh_outputs \
        "$bundler" quick-bundle -r "$tree" -D "$work/out.bundle" -- \
        tar -cf "$work/out.tar" -C "$(dirname "$tree")" "$(basename "$tree")"
}

# quick-bundle of one tree beside tar -cf: time, then peak memory.
bench_quick_bundle() {
    compare_quick_bundle "$1" "$2"
    bench_quick_bundle_memory "$1" "$2"
}

bench_quick_bundle_memory() {
    local label=$1 tree=$2
    local ours peer
    ours=$(peak_kb fresh_outputs "$bundler" quick-bundle -r "$tree" -D "$work/out.bundle")
    peer=$(peak_kb fresh_outputs tar -cf "$work/out.tar" -C "$(dirname "$tree")" "$(basename "$tree")")
    awk -v name="$label: quick-bundle peak memory / tar -cf" -v ours="$ours" -v peer="$peer" \
        'BEGIN { printf "%s\tMB\t%.2f\t%.2f\n", name, ours / 1024, peer / 1024 }'
    rm -f "$work/out.bundle" "$work/out.bundle.log" "$work/out.tar"
}

# shellcheck source=bench/timing.sh
. "$(dirname "$0")/timing.sh"

# compare NAME PREPARE OURS... -- PEER...: one untimed warm-up of each, then the pair
# timed. PREPARE is a function run before every run of either command, outside the timing.
compare() {
    local name=$1 prepare=$2
    shift 2
    local ours=() peer_command=()
    split_commands "$@"
    "$prepare"; time_us "${ours[@]}"
    "$prepare"; time_us "${peer_command[@]}"
    time_pair "$name" "$prepare" "${ours[@]}" -- "${peer_command[@]}"
}

fresh_outputs() {
    rm -f "$work/out.bundle" "$work/out.bundle.log" "$work/out.tar"
    sync
}
nothing_to_prepare() { :; }
fresh_target() {
    rm -rf "$work/target"
    mkdir "$work/target"
    sync
}
# The target holds a whole copy already (made once, in $work/copy): every file is
# replaced.
existing_target() {
    rm -rf "$work/target"
    cp -a "$work/copy" "$work/target"
    sync
}

file_count() { find "$1" -type f | wc -l; }

bench_tree() {
    local label=$1 tree=$2
    local parent base
    parent=$(dirname "$tree")
    base=$(basename "$tree")

    compare_quick_bundle "$label" "$tree"
    # Each run removed the other's output: make both again for the next two pairs.
    "$bundler" quick-bundle -r "$tree" -D "$work/out.bundle" >/dev/null
    tar -cf "$work/out.tar" -C "$parent" "$base"

    compare "$label: list -r -f / tar -tvf" nothing_to_prepare \
        "$bundler" list -r -f "$work/out.bundle" -- \
        tar -tvf "$work/out.tar"

    compare "$label: extract -r / tar -xf" fresh_target \
        "$bundler" extract -r "$work/out.bundle" / "$work/target" -- \
        tar -xf "$work/out.tar" -C "$work/target"

    # Extracting again over a whole copy, as a build that refreshes its data does: each
    # file is replaced, keeping its owner, permissions and attributes. The copy holds
    # both tools' extractions (tar's in the folder of the tree's name).
    fresh_target
    "$bundler" extract -r "$work/out.bundle" / "$work/target" >/dev/null
    tar -xf "$work/out.tar" -C "$work/target"
    rm -rf "$work/copy"
    mv "$work/target" "$work/copy"
    compare "$label: extract -r over a copy / tar -xf" existing_target \
        "$bundler" extract -r "$work/out.bundle" / "$work/target" -- \
        tar -xf "$work/out.tar" -C "$work/target"
    rm -rf "$work/copy"

    # A benchmark of a command that quietly did less would mean nothing.
    fresh_target
    "$bundler" extract -r "$work/out.bundle" / "$work/target" >/dev/null
    local expected extracted
    expected=$(file_count "$tree")
    extracted=$(file_count "$work/target")
    [ "$expected" -eq "$extracted" ] || fail "$label: extract wrote $extracted files of $expected"
    rm -rf "$work/target" "$work/out.bundle" "$work/out.bundle.log" "$work/out.tar"
}

prepare_trees
rm -rf "$work"
mkdir -p "$work"
bench_tree tzdata "$data/tzdata"
bench_tree generated "$data/generated-v1"
bench_quick_bundle_memory generated "$data/generated-v1"
bench_quick_bundle "10,000 small files" "$data/small-files"
bench_quick_bundle "zoneinfo + doc" "$data/zoneinfo-doc"
rm -rf "$work"
