#!/usr/bin/env bash
# Times XML readers on files that include others, in wall time and peak resident set
# (or processor time), against two earlier builds of the bundler taken from the repository's history:
# 5a2d42d, the round before this one, for the rows that must be no worse than it was,
# and ebd89e8, the build whose include reader kept trees, for the rows that grew with
# the square of the input or kept what no reading used in 5a2d42d.
# Against 5a2d42d:
# - a fan-out chain: 26 files, each including the next one twice, the last one holding
#   <r><x/></r>. Both end at their include bound with exit code 1, so the row measures
#   what input that ends at the bound costs;
# - one file including thousands of distinct real files: the XML files of /usr/share
#   (shared-mime-info, xkb-data and the like) and help pages of /usr/share/help (Debian
#   package gnome-user-docs), rewritten into the engine's dialect by
#   bench/xml_dialect.pl; only the files that compile on their own take part. Both
#   write the same bytes, which the benchmark checks.
# Against ebd89e8:
# - a second compile-xml of a file that includes many distinct tiny files, each with a
#   binary form from a first compile that its newer text makes stale;
# - include elements with content that the parse leaves out: one included file with
#   100,000 macro definitions and 50,000 include elements of a missing file, each
#   holding an element;
# - merge-logs on a log that includes 500 files of 1 MiB (a comment and an element)
#   twice each;
# - the input that holds the most memory of those the README names: sixty distinct
#   16 MB levels included by one file, which ends at the bound;
# - merge-logs on a log that includes 1,000 of the real files above twice each, and
#   compile-xml of a file that includes a small file 3,000 times (the 295-byte legal
#   notice of the help pages, /usr/share/help/C/gnome-help/legal.xml): what each
#   include of a file read before costs. Both write the same bytes, which the
#   benchmark checks. These two rows give the wall time and the processor time (user
#   and system) rather than the peak resident set.
# Against itself:
# - compile-xml of a file that defines a macro and includes a 26 KB file 3,500 times,
#   which does not use it, against the same file without the macro: a macro that no
#   included file uses costs nothing. Wall and processor time.
# Each peer is built here from the repository's history (git archive), with the same
# build type, only its bundler target, and kept in <bench build dir>/peer-<commit> for
# later runs. Binary forms are removed (or made stale) before every run, outside the
# timing; the two programs take turns on which runs first, and the medians of the wall
# time and of the peak resident set count. Every command runs on the same processor
# (BENCH_CPU, else the last one allowed; see bench/timing.sh).
#
#   bench/include_bench.sh <bench build dir>
#
# Prints two lines per benchmark (wall time and peak memory, or wall time and processor
# time): name, unit, ours, peer (tab-separated).
# BENCH_RUNS sets the timed runs of each command (default 5; 3 for the second compile, 15
# for the small file included 3,000 times, whose runs are short).
# BENCH_INCLUDED_FILES sets how many distinct files the real-files row includes (default 2500).
# BENCH_SECOND_COMPILE_FILES sets how many files the second compile includes (default 100000).
set -euo pipefail

build=${1:?usage: include_bench.sh <bench build dir>}
build=$(cd "$build" && pwd)
bench=$(cd "$(dirname "$0")" && pwd)
runs=${BENCH_RUNS:-5}
included_files=${BENCH_INCLUDED_FILES:-2500}
second_compile_files=${BENCH_SECOND_COMPILE_FILES:-100000}
bundler="$build/bundler"
work="$build/include-work"

fail() {
    echo "include_bench: $*" >&2
    exit 1
}

[ -x "$bundler" ] || fail "no bundler program in $build"
[ -x /usr/bin/time ] || fail "/usr/bin/time is missing (Debian package time)"
[ -d /usr/share/help ] || fail "no help pages in /usr/share/help (Debian package gnome-user-docs)"
legal_notice=/usr/share/help/C/gnome-help/legal.xml
[ "$(wc -c <"$legal_notice")" -eq 295 ] || fail "$legal_notice is not the 295-byte legal notice (Debian package gnome-user-docs)"

# shellcheck source=bench/timing.sh
. "$bench/timing.sh"
# The peers' bundlers, built once from the history of this repository.
build_peer 5a2d42d bundler
round_before=$peer_program
build_peer ebd89e8 bundler
tree_keeper=$peer_program

pin_to_one_processor

# run_measured EXIT_CODE COMMAND...: runs COMMAND in the current folder, which must end
# with EXIT_CODE, and sets run_ms and run_kb to its wall time and peak resident set.
run_ms=0
run_kb=0
run_measured() {
    local expected=$1 status=0
    shift
    /usr/bin/time -f '%e %M' -o "$work/measured" "$@" >"$work/output" 2>&1 || status=$?
    [ "$status" -eq "$expected" ] || {
        tail -n 5 "$work/output" >&2
        fail "exit code $status, not $expected: $*"
    }
    read -r seconds run_kb < <(tail -n 1 "$work/measured")
    run_ms=$(awk -v s="$seconds" 'BEGIN { printf "%.0f", s * 1000 }')
}

# measure_pair NAME EXIT_CODE PREPARE OURS... -- PEER...: both commands `runs` times,
# taking turns on which goes first, PREPARE before every run; prints the medians of
# the wall time and of the peak resident set as two lines.
measure_pair() {
    local name=$1 expected=$2 prepare=$3
    shift 3
    local ours=() peer_command=()
    split_commands "$@"
    local ours_ms=() ours_kb=() peer_ms=() peer_kb=()
    take_turns "$prepare" measure_pair_side
    printf '%s\tms\t%s\t%s\n' "$name" "$(printf '%s\n' "${ours_ms[@]}" | median)" \
        "$(printf '%s\n' "${peer_ms[@]}" | median)"
    awk -v name="$name peak memory" -v ours="$(printf '%s\n' "${ours_kb[@]}" | median)" \
        -v peer="$(printf '%s\n' "${peer_kb[@]}" | median)" \
        'BEGIN { printf "%s\tMB\t%.2f\t%.2f\n", name, ours / 1024, peer / 1024 }'
}

# measure_pair_side SIDE: one run of measure_pair's command of SIDE (ours or peer), its
# wall time and peak resident set added to measure_pair's lists.
measure_pair_side() {
    if [ "$1" = ours ]; then
        run_measured "$expected" "${ours[@]}"
        ours_ms+=("$run_ms"); ours_kb+=("$run_kb")
    else
        run_measured "$expected" "${peer_command[@]}"
        peer_ms+=("$run_ms"); peer_kb+=("$run_kb")
    fi
}

remove_binary_forms() { find "$work" -name '*.xmb' -delete; }
no_preparation() { :; }

rm -rf "$work"
mkdir -p "$work/chain"

# The fan-out chain.
for ((level = 1; level < 26; level++)); do
    next="d$((level + 1)).xml"
    printf '<r><xi:include href="%s"/><xi:include href="%s"/></r>\n' "$next" "$next" >"$work/chain/d$level.xml"
done
printf '<r><x/></r>\n' >"$work/chain/d26.xml"
cd "$work/chain"
measure_pair "compile-xml fan-out chain of 26 files (ends at the bound), against 5a2d42d" 1 remove_binary_forms \
    "$bundler" compile-xml d1.xml -- "$round_before" compile-xml d1.xml

# Distinct real files: the XML files of /usr/share and help pages, in the engine's dialect.
mkdir -p "$work/distinct"
# rewrite_into_distinct FOLDER COUNT FIND-TESTS...: the first COUNT files below
# /usr/share/FOLDER that the tests find, in sorted order, as .xml files below
# distinct/FOLDER.
rewrite_into_distinct() {
    local folder=$1 count=$2 source
    shift 2
    cd "/usr/share/$folder"
    while IFS= read -r -d '' source; do
        local target="$work/distinct/$folder/${source%.*}.xml"
        mkdir -p "$(dirname "$target")"
        perl "$bench/xml_dialect.pl" <"$source" >"$target"
    done < <(find . "$@" -type f -print0 | sort -z | head -z -n "$count")
}
rewrite_into_distinct . "$included_files" -name '*.xml' -not -path './help/*'
rewrite_into_distinct help "$included_files" -name '*.page'
cd "$work/distinct"
# Only files that compile on their own take part: the files of /usr/share first, then
# as many help pages as it takes.
"$bundler" compile-xml -a -r . . >/dev/null 2>&1 || true
sources=()
while IFS= read -r source; do
    [ -f "${source%.xml}.xmb" ] && sources+=("${source#./}")
done < <(find . -name '*.xml' -not -path './help/*' | sort; find ./help -name '*.xml' | sort)
[ "${#sources[@]}" -ge "$included_files" ] || fail "only ${#sources[@]} real files compile; $included_files wanted"
{
    echo "<all>"
    printf '<xi:include href="%s"/>\n' "${sources[@]:0:$included_files}"
    echo "</all>"
} >"$work/distinct/all.xml"
measure_pair "compile-xml $included_files distinct real included files, against 5a2d42d" 0 remove_binary_forms \
    "$bundler" compile-xml all.xml -- "$round_before" compile-xml all.xml
remove_binary_forms
"$bundler" compile-xml all.xml >/dev/null && mv all.xmb "$work/ours.xmb"
"$round_before" compile-xml all.xml >/dev/null && mv all.xmb "$work/peer.xmb"
cmp -s "$work/ours.xmb" "$work/peer.xmb" || fail "the two bundlers wrote different binary forms of all.xml"

# Real files read twice: a log that includes the first 1,000 of them twice each.
[ "${#sources[@]}" -ge 1000 ] || fail "only ${#sources[@]} real files compile; 1000 wanted"
real_includes=$(printf '<xi:include href="%s"/>' "${sources[@]:0:1000}")
printf '<t>%s%s</t>\n' "$real_includes" "$real_includes" >twice.xml
remove_binary_forms
measure_wall_and_processor "merge-logs on 1000 real files included twice, against ebd89e8" no_preparation \
    "$bundler" merge-logs merged.xml twice.xml -- "$tree_keeper" merge-logs merged.xml twice.xml
"$bundler" merge-logs "$work/ours.log" twice.xml >/dev/null
"$tree_keeper" merge-logs "$work/peer.log" twice.xml >/dev/null
cmp -s "$work/ours.log" "$work/peer.log" || fail "the two bundlers merged the log of real files differently"
rm -rf "$work/distinct"

# A small file included many times: the 295-byte legal notice of the help pages.
mkdir -p "$work/small"
cd "$work/small"
perl "$bench/xml_dialect.pl" <"$legal_notice" >legal.xml
{
    echo "<t>"
    for ((i = 0; i < 3000; i++)); do echo '<xi:include href="legal.xml"/>'; done
    echo "</t>"
} >top.xml
runs_before=$runs
runs=${BENCH_RUNS:-15}
measure_wall_and_processor "compile-xml a 295-byte file included 3000 times, against ebd89e8" remove_binary_forms \
    "$bundler" compile-xml top.xml -- "$tree_keeper" compile-xml top.xml
runs=$runs_before
remove_binary_forms
"$bundler" compile-xml top.xml >/dev/null && mv top.xmb "$work/ours.xmb"
"$tree_keeper" compile-xml top.xml >/dev/null && mv top.xmb "$work/peer.xmb"
cmp -s "$work/ours.xmb" "$work/peer.xmb" || fail "the two bundlers wrote different binary forms of the included notice"
cd "$work" && rm -rf "$work/small"

# A macro in scope that the included file does not use: a 26 KB file included 3,500
# times by a file that defines one, against the same file without the definition. Its
# binary form stands in for it in both, so the two cost the same.
mkdir -p "$work/unused"
cd "$work/unused"
awk 'BEGIN { text = sprintf("%0240d", 0); print "<lib>"; for (i = 0; i < 100; i++)
    printf "<entry id=\"%d\">%s</entry>\n", i, text; print "</lib>" }' >lib.xml
includes=$(for ((i = 0; i < 3500; i++)); do echo '<xi:include href="lib.xml"/>'; done)
printf '<t><xdefine name="unused" value="1"/>\n%s\n</t>\n' "$includes" >with_macro.xml
printf '<t>\n%s\n</t>\n' "$includes" >without_macro.xml
runs_before=$runs
runs=${BENCH_RUNS:-15}
measure_wall_and_processor "compile-xml a 26 KB file included 3500 times under a macro it does not use, against no macro" \
    remove_binary_forms "$bundler" compile-xml with_macro.xml -- "$bundler" compile-xml without_macro.xml
runs=$runs_before
cd "$work" && rm -rf "$work/unused"

# A second compile over existing binary forms: made by a first compile (ours, outside
# the timing), then made stale by texts a second newer each time.
mkdir -p "$work/second/f"
cd "$work/second"
for ((i = 0; i < second_compile_files; i++)); do
    printf "<x><y n='%d'/></x>" "$i" >"f/x$i.xml"
done
{
    echo "<t>"
    for ((i = 0; i < second_compile_files; i++)); do printf '<xi:include href="f/x%d.xml"/>\n' "$i"; done
    echo "</t>"
} >top.xml
"$bundler" compile-xml top.xml >/dev/null
stale_seconds=0
make_binary_forms_stale() {
    stale_seconds=$((stale_seconds + 1))
    find f -name '*.xml' -exec touch -d "+$stale_seconds hour" {} +
}
runs_before=$runs
runs=${BENCH_RUNS:-3}
measure_pair "compile-xml again over $second_compile_files stale binary forms, against ebd89e8" 0 \
    make_binary_forms_stale "$bundler" compile-xml top.xml -- "$tree_keeper" compile-xml top.xml
runs=$runs_before
cd "$work" && rm -rf "$work/second"

# Include elements with content, left out among many macro definitions.
mkdir -p "$work/discarded"
cd "$work/discarded"
{
    printf '<i>'
    for ((i = 0; i < 100000; i++)); do printf '<xdefine name="d%d" value="v"/>' "$i"; done
    for ((i = 0; i < 50000; i++)); do printf '<xi:include href="gone.xml"><x/></xi:include>'; done
    printf '</i>\n'
} >included.xml
printf '<t><xi:include href="included.xml"/></t>\n' >top.xml
measure_pair "compile-xml 50000 include elements left out among 100000 macros, against ebd89e8" 0 \
    remove_binary_forms "$bundler" compile-xml top.xml -- "$tree_keeper" compile-xml top.xml
cd "$work" && rm -rf "$work/discarded"

# Files read exactly twice: 500 files of 1 MiB, each included twice by one log.
mkdir -p "$work/twice"
cd "$work/twice"
padding=$(head -c $((1024 * 1024 - 16)) /dev/zero | tr '\0' x)
includes=""
for ((i = 0; i < 500; i++)); do
    printf '<!--%s--><x/>' "$padding" >"f$i.xml"
    includes+="<xi:include href=\"f$i.xml\"/>"
done
printf '<t>%s%s</t>\n' "$includes" "$includes" >top.xml
measure_pair "merge-logs on 500 files of 1 MiB included twice, against ebd89e8" 0 no_preparation \
    "$bundler" merge-logs merged.xml top.xml -- "$tree_keeper" merge-logs merged.xml top.xml
cd "$work" && rm -rf "$work/twice"

# The README's largest input: sixty distinct 16 MB levels, which ends at the bound.
mkdir -p "$work/levels"
cd "$work/levels"
awk 'BEGIN { print "<level>"; for (i = 0; i < 250000; i++)
    printf "  <prop model=\"Crate\" x=\"%d.25\" y=\"0\" z=\"-12.5\" rotation=\"90\"/>\n", i; print "</level>" }' >f0.xml
{
    echo "<t>"
    for ((i = 0; i < 60; i++)); do
        [ "$i" -eq 0 ] || ln f0.xml "f$i.xml"
        printf '<xi:include href="f%d.xml"/>\n' "$i"
    done
    echo "</t>"
} >top.xml
measure_pair "compile-xml sixty 16 MB levels (ends at the bound), against ebd89e8" 1 remove_binary_forms \
    "$bundler" compile-xml top.xml -- "$tree_keeper" compile-xml top.xml

cd /
rm -rf "$work"
