#!/usr/bin/env bash
# Times a whole export of a model of one million triangles (bench/grid_model.awk: 50
# meshes of 20,000 triangles, written once into the bench build) through meshwright_host
# and libmeshwright.so: the model read through libassimp, every node and mesh
# extracted, the whole built-in filter chain and the model file written. The peer is
# assimp's own import of the same file with its vertices joined and its faces
# triangulated (bench/model_import_peer.cpp): the reading that both start from, without
# any export. Both run alternately in fresh processes; the median wall time counts, and
# the peak resident memory of each is its median over the runs.
#
#   bench/export_bench.sh <bench build dir>
#
# Prints one line per benchmark: name, unit, ours, peer (tab-separated). BENCH_RUNS sets
# the timed runs of each command (default 3: one export takes seconds).
set -euo pipefail

build=${1:?usage: export_bench.sh <bench build dir>}
build=$(cd "$build" && pwd)
runs=${BENCH_RUNS:-3}
host="$build/meshwright_host"
importer="$build/bench/model_import_peer"
work="$build/work/export"
data="$build/data/export"

fail() {
    echo "export_bench: $*" >&2
    exit 1
}
# shellcheck source=bench/timing.sh
. "$(dirname "$0")/timing.sh"

[ -x "$host" ] || fail "no meshwright_host program in $build"
[ -f "$build/libmeshwright.so" ] || fail "no libmeshwright.so in $build"
[ -x "$importer" ] || fail "no model_import_peer program in $build/bench"
[ -x /usr/bin/time ] || fail "/usr/bin/time is missing (Debian package time)"

model="$data/grid.obj"
if [ ! -f "$model" ]; then
    mkdir -p "$data"
    awk -f "$(dirname "$0")/grid_model.awk" >"$model.partial"
    mv "$model.partial" "$model"
fi
rm -rf "$work" && mkdir -p "$work"
# The exporter's options live in the work folder, never in the user's.
export MESHWRIGHT_SETTINGS_ROOT="$work/settings"

remove_output() { rm -f "$work/grid.ostrel"; }
export_model() {
    "$host" "$model" "$work/grid.ostrel" >"$work/host-output" || return 1
    # The host answers 0 also after an export whose summary lists errors; the
    # benchmark counts only an export that wrote its model file.
    [ -s "$work/grid.ostrel" ]
}

time_pair "meshwright_host export, 1M triangles" remove_output export_model -- "$importer" "$model"

printf 'meshwright_host export peak memory\tKiB\t%s\t%s\n' "$(peak_kb remove_output "$host" "$model" "$work/grid.ostrel")" \
    "$(peak_kb remove_output "$importer" "$model")"
