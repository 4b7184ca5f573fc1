#!/usr/bin/env bash
# Times the bundler's compile commands against their peers, on the disk the build
# folder is on:
# - compile-scripts on one generated source of 50,000 lines against Lua 5.1's compiler
#   on the same program written in Lua: luac5.1 -p (parse only) and luac5.1 -o (parse
#   and write the compiled chunk). The two sources are written by
#   bench/script_source.awk, function for function;
# - compile-scripts on a tree of 1,000 small generated sources (a few functions each)
#   against luac5.1 -p on their Lua twins, all named on one command line;
# - compile-xml on a tree of the real XML files under /usr/share up to 100 KB
#   (shared-mime-info, xkb-data and the like), rewritten into the engine's dialect by
#   bench/xml_dialect.pl, against xmllint --noout on the same files. Only the files
#   both read without an error take part.
# Compiled files are removed before every run of a tree, outside the timing, so each
# run compiles and writes every file. Each pair runs alternately, after one untimed
# warm-up of each, and the median wall time of the timed runs counts; peak memory is
# the median of the children's maximum resident set sizes. Every command runs on the
# same processor (BENCH_CPU, else the last one allowed; see bench/timing.sh).
#
#   bench/compile_bench.sh <bench build dir>
#
# Prints one line per benchmark: name, unit, ours, peer (tab-separated).
# BENCH_RUNS sets the timed runs of each command (default 15: a run takes a tenth of a
# second, and the machine's noise moves single runs by more than the gaps measured).
set -euo pipefail

build=${1:?usage: compile_bench.sh <bench build dir>}
build=$(cd "$build" && pwd)
bench=$(cd "$(dirname "$0")" && pwd)
runs=${BENCH_RUNS:-15}
bundler="$build/bundler"
work="$build/compile-work"

fail() {
    echo "compile_bench: $*" >&2
    exit 1
}

[ -x "$bundler" ] || fail "no bundler program in $build"
luac=$(command -v luac5.1) || fail "luac5.1 is missing (Debian package lua5.1)"
[ -x /usr/bin/time ] || fail "/usr/bin/time is missing (Debian package time)"
xmllint=$(command -v xmllint) || fail "xmllint is missing (Debian package libxml2-utils)"

# shellcheck source=bench/timing.sh
. "$bench/timing.sh"
pin_to_one_processor

no_preparation() { :; }

rm -rf "$work"
mkdir -p "$work"
awk -v qsf="$work/generated.qsf" -v lua="$work/generated.lua" -f "$bench/script_source.awk"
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

# Many small sources: ten folders of 100 programs of three functions each.
small_sources=1000
mkdir -p "$work/scripts"
for ((index = 0; index < small_sources; index++)); do
    folder="$work/scripts/folder_$((index % 10))"
    mkdir -p "$folder"
    awk -v qsf="$folder/program_$index.qsf" -v lua="$folder/program_$index.lua" -v functions=3 \
        -f "$bench/script_source.awk"
done
cd "$work/scripts"
lua_sources=()
while IFS= read -r source; do lua_sources+=("$source"); done < <(find . -name '*.lua' | sort)
remove_compiled_scripts() { find "$work/scripts" -name '*.qxe' -delete; }
ours=("$bundler" compile-scripts .)
time_us "${ours[@]}"
[ "$(find . -name '*.qxe' | wc -l)" -eq "$small_sources" ] || fail "compile-scripts did not compile every small source"
time_us "$luac" -p "${lua_sources[@]}"
time_pair "compile-scripts $small_sources small files / luac -p" remove_compiled_scripts \
    "${ours[@]}" -- "$luac" -p "${lua_sources[@]}"

# Real XML files, in the folders they came from.
mkdir -p "$work/xml"
cd /usr/share
while IFS= read -r -d '' source; do
    mkdir -p "$work/xml/$(dirname "$source")"
    perl "$bench/xml_dialect.pl" <"$source" >"$work/xml/$source"
done < <(find . -name '*.xml' -type f -size -101k -print0)
cd "$work/xml"
remove_compiled_xml() { find "$work/xml" -name '*.xmb' -delete; }
# A file either side cannot read is left out, so both read the same documents.
while IFS= read -r -d '' source; do
    "$xmllint" --noout "$source" 2>/dev/null || rm "$source"
done < <(find . -name '*.xml' -print0)
"$bundler" compile-xml -a -r . . >/dev/null 2>&1 || true
xml_sources=()
while IFS= read -r source; do
    if [ -f "${source%.xml}.xmb" ]; then xml_sources+=("$source"); else rm "$source"; fi
done < <(find . -name '*.xml' | sort)
[ "${#xml_sources[@]}" -gt 0 ] || fail "no XML files under /usr/share (Debian packages shared-mime-info, xkb-data)"
time_us "$xmllint" --noout "${xml_sources[@]}"
ours=("$bundler" compile-xml -r . .)
time_pair "compile-xml ${#xml_sources[@]} real files / xmllint --noout" remove_compiled_xml \
    "${ours[@]}" -- "$xmllint" --noout "${xml_sources[@]}"

cd /
rm -rf "$work"
