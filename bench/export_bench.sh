#!/usr/bin/env bash
# Times whole exports of generated models of 100,000, 1,000,000 and 3,000,000 triangles
# in meshes of 20,000, and of 640,000 triangles in eight meshes of 80,000 with 40,401
# vertices each (bench/grid_model.awk, each written once into the bench build) through
# meshwright_host and libmeshwright.so: the model read through libassimp, every node
# and mesh extracted, the whole built-in filter chain and the model file written. The
# peer is assimp's own import of the same file with its vertices joined and its faces
# triangulated (bench/model_import_peer.cpp): the reading that both start from, without
# any export. Both run alternately in fresh processes; the median wall time counts, and
# the peak resident memory of each is its median over the runs. The three sizes show
# whether time and memory grow in step with the triangles, the large meshes whether
# they grow with the size of one mesh. Both run on the same processor (BENCH_CPU, else
# the last one allowed; see bench/timing.sh).
#
#   bench/export_bench.sh <bench build dir>
#
# Prints one line per benchmark: name, unit, ours, peer (tab-separated). BENCH_RUNS sets
# the timed runs of each command (default 5: one export takes seconds, but on a shared
# machine single exports of the same model moved by a third).
set -euo pipefail

build=${1:?usage: export_bench.sh <bench build dir>}
build=$(cd "$build" && pwd)
runs=${BENCH_RUNS:-5}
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
pin_to_one_processor

[ -x "$host" ] || fail "no meshwright_host program in $build"
[ -f "$build/libmeshwright.so" ] || fail "no libmeshwright.so in $build"
[ -x "$importer" ] || fail "no model_import_peer program in $build/bench"
[ -x /usr/bin/time ] || fail "/usr/bin/time is missing (Debian package time)"

rm -rf "$work" && mkdir -p "$work"
# The exporter's options live in the work folder, never in the user's.
export MESHWRIGHT_SETTINGS_ROOT="$work/settings"

remove_output() { rm -f "$work/grid.ostrel"; }
export_model() {
    "$host" "$model" "$work/grid.ostrel" >"$work/host-output" || return 1
    # The benchmark counts only an export that wrote its model file.
    [ -s "$work/grid.ostrel" ]
}

# Each model: its file, what its rows are called, tiles across, tiles down and quads
# along a tile's side.
models=(
    "100k|100k triangles|5|1|100"
    "1M|1M triangles|10|5|100"
    "3M|3M triangles|15|10|100"
    "640k-80k|640k, meshes of 80k|4|2|200"
)
for entry in "${models[@]}"; do
    IFS='|' read -r file rows tiles_x tiles_y quads <<<"$entry"
    model="$data/grid-$file.obj"
    if [ ! -f "$model" ]; then
        mkdir -p "$data"
        awk -v tiles_x="$tiles_x" -v tiles_y="$tiles_y" -v quads="$quads" -f "$(dirname "$0")/grid_model.awk" \
            >"$model.partial"
        mv "$model.partial" "$model"
    fi
    time_pair "export, $rows" remove_output export_model -- "$importer" "$model"
    printf 'export peak memory, %s\tKiB\t%s\t%s\n' "$rows" \
        "$(peak_kb remove_output "$host" "$model" "$work/grid.ostrel")" "$(peak_kb remove_output "$importer" "$model")"
done
