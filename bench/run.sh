#!/usr/bin/env bash
# Builds and runs every benchmark and prints how our code compares with its peer:
#
#   bench/run.sh
#
# The build is optimised with debug information, without sanitizers, in build/bench.
# Each benchmark repeats its measurement and reports the median; the ratio is ours
# divided by the peer's, so below 1 means ours is faster.
#   BENCH_REPETITIONS  repetitions of each allocator benchmark (default 9)
#   BENCH_RUNS         timed runs of each bundler command, script and their peers (default 7; 15 for the compile
#                      commands, whose runs are short; 5 for the exports and the include rows, whose runs are long)
#   BENCH_CPU          the processor that the compile, DXT and export benchmarks run every command on (default:
#                      the last one allowed), so that ours and its peer meet the same processor
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/timing.sh
. "$top/bench/timing.sh"
build="$top/build/bench"
repetitions=${BENCH_REPETITIONS:-9}

"$top/scripts/setup.sh"

mkdir -p "$build"
echo "Building the benchmarks in $build ..."
if ! {
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_BUILD_BENCH=ON \
        -DOSTREL_BUILD_TESTS=OFF -DOSTREL_SANITIZE=OFF -DOSTREL_WERROR=ON &&
        cmake --build "$build" --parallel "$(nproc)" --target allocator_bench bench_tree_generator bundler qsrun lua_bench image_bench scene_bench quiltmake xml_bench packing_bench producer_bench meshopt_bench weld_bench \
            meshwright_host meshwright model_import_peer
} >"$build/build.log" 2>&1; then
    cat "$build/build.log" >&2
    echo "bench/run.sh: the build failed" >&2
    exit 1
fi

# One line per benchmark: name, unit, ours, peer (tab-separated).
results="$build/results.tsv"
: >"$results"

echo "Running the allocator benchmarks ($repetitions repetitions each) ..."
"$build/bench/allocator_bench" --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_min_time=0.1 --benchmark_format=csv \
    >"$build/allocator_bench.csv" 2>"$build/allocator_bench.log"
# The medians, as nanoseconds for one block (allocation and release), in the order the
# benchmarks are registered (interleaved runs report them shuffled); the names end in
# "/ours" or "/peer".
"$build/bench/allocator_bench" --benchmark_list_tests=true >"$build/allocator_bench.list"
awk -F, -v OFS='\t' '
    FILENAME != ARGV[2] {
        name = substr($0, 1, length($0) - 5)
        if (!(name in listed)) { listed[name] = 1; names[++count] = name }
        next
    }
    FNR == 1 { for (i = 1; i <= NF; i++) column[$i] = i; next }
    {
        name = $column["name"]; gsub(/"/, "", name)
        if (name !~ /_median$/) next
        sub(/_median$/, "", name)
        side = substr(name, length(name) - 3); name = substr(name, 1, length(name) - 5)
        time[name, side] = 1e9 / $column["items_per_second"]
    }
    END { for (i = 1; i <= count; i++) printf "%s\tns/block\t%.2f\t%.2f\n", names[i], time[names[i], "ours"], time[names[i], "peer"] }
' "$build/allocator_bench.list" "$build/allocator_bench.csv" >>"$results"

echo "Running the bundler benchmarks (${BENCH_RUNS:-7} runs each) ..."
"$top/bench/bundler_bench.sh" "$build" >>"$results"

echo "Running the script benchmarks (${BENCH_RUNS:-7} runs each) ..."
"$top/bench/script_bench.sh" "$build" >>"$results"

echo "Running the compile benchmarks (compile-scripts and compile-xml, ${BENCH_RUNS:-15} runs each) ..."
"$top/bench/compile_bench.sh" "$build" >>"$results"

echo "Running the include benchmark (compile-xml and merge-logs on files that include others against the bundlers of 5a2d42d and ebd89e8, and a macro no file uses against none, ${BENCH_RUNS:-5} runs each) ..."
"$top/bench/include_bench.sh" "$build" >>"$results"

echo "Running the Lua benchmark ..."
"$build/bench/lua_bench" >>"$results"

echo "Running the image benchmark (DXT compression of real textures) ..."
# libsquish spreads its work over OpenMP threads, whose waiting swamps many small calls on a
# busy machine: both sides compress on one thread, so the row compares the work itself. The
# atlas row's quiltmake runs as a process of its own: it and the benchmark share one processor.
(
    pin_to_one_processor
    OMP_NUM_THREADS=1 "$build/bench/image_bench" 7 "$build/quiltmake" >>"$results"
)

echo "Running the scene benchmark (object lists of 100,000 objects and of the 100 MB whole scene against plain write/read) ..."
"$build/bench/scene_bench" >>"$results"

echo "Running the quiltmake benchmark (whole runs on real textures, and partial and whole builds over a large root against ebd89e8's quiltmake, ${BENCH_RUNS:-7} runs each) ..."
"$top/bench/quiltmake_bench.sh" "$build" >>"$results"

echo "Running the XML benchmark (text parse, first parse, binary form, tree memory) ..."
"$build/bench/xml_bench" >>"$results"

echo "Running the packing benchmark (1,000 and 10,000 rectangles against stb_rect_pack) ..."
"$build/bench/packing_bench" >>"$results" 2>"$build/packing_bench.log"
cat "$build/packing_bench.log"

echo "Running the geometry producer benchmark (normals and tangent frames against assimp) ..."
"$build/bench/producer_bench" >>"$results" 2>"$build/producer_bench.log"
cat "$build/producer_bench.log"

echo "Running the mesh benchmark (unique vertices and vertex-cache order of grid and real meshes against meshoptimizer) ..."
"$build/bench/meshopt_bench" >>"$results" 2>"$build/meshopt_bench.log"
cat "$build/meshopt_bench.log"

echo "Running the weld benchmark (a million positions with near-duplicates against meshoptimizer and assimp) ..."
"$build/bench/weld_bench" >>"$results" 2>"$build/weld_bench.log"
cat "$build/weld_bench.log"

echo "Running the export benchmark (whole meshwright_host exports of 100k, 1M and 3M triangles, and of 640k in meshes of 80k, against assimp's import, ${BENCH_RUNS:-5} runs each) ..."
"$top/bench/export_bench.sh" "$build" >>"$results"

echo
printf '%-44s %10s %12s %12s %8s\n' benchmark unit ours peer ratio
printf '%-44s %10s %12s %12s %8s\n' "" "" "" "" "" | tr ' ' '-'
awk -F'\t' '{ printf "%-44s %10s %12.2f %12.2f %8.2f\n", $1, $2, $3, $4, ($4 > 0 ? $3 / $4 : 0) }' "$results"
echo
echo "ours: alloc = ost::MultiSlotAllocator, bundler rows = bundler, script rows = qsrun;"
echo "peer: glibc malloc/free, GNU tar, Lua 5.1 (lua5.1)."
echo "compile-scripts rows: bundler compile-scripts against luac5.1 on the same generated program, and on 1,000"
echo "  small generated programs in ten folders (luac5.1 -p given every file); compiled files removed before each run."
echo "compile-xml row: bundler compile-xml on the real XML files of /usr/share up to 100 KB (names rewritten into the"
echo "  engine's dialect) against xmllint --noout on the same files, on the build folder's disk; .xmb removed before each run."
echo "include rows: bundler compile-xml and merge-logs against the bundlers of 5a2d42d (the round before) and ebd89e8 (whose"
echo "  include reader kept trees), built by the benchmark from this repository's history in build/bench/peer-<commit>, on"
echo "  one processor. Against 5a2d42d: a chain of 26 files that each include the next twice, which both end at their include"
echo "  bound, and one file including 2,500 distinct real files (the XML files of /usr/share and help pages of /usr/share/help,"
echo "  in the engine's dialect). Against ebd89e8: a second compile over 100,000 stale binary forms, 50,000 include elements"
echo "  left out among 100,000 macros, merge-logs on 500 files of 1 MiB included twice, sixty 16 MB levels (which end at the"
echo "  bound), merge-logs on 1,000 of the real files included twice, and a 295-byte help file (legal.xml) included 3,000"
echo "  times. Against itself: a 26 KB file included 3,500 times under a macro it does not use, and without the macro."
echo "  .xmb removed (or made stale) before each run; peak memory: each process's maximum resident set; processor"
echo "  time: user and system."
echo "lua row: a bound method call (node:num_children()) against a plain C function on a light userdata."
echo "DXT rows: our DXT library against libsquish called directly and nvcompress (table above, with RMSE)."
echo "quiltmake rows: whole runs packing real textures into DXT5 atlases against nvcompress -bc3 of each texture;"
echo "  root rows: a root of real textures (chromium-bsu-data's and pingus-data's images) with a set of eight of them,"
echo "  built with -p of that set and whole, against the quiltmake of ebd89e8 (the build before the run gathered every"
echo "  set's textures ahead of its first output, built by the benchmark in build/bench/peer-ebd89e8), on one processor;"
echo "  wall time and processor time (user and system)."
echo "XML rows: our parser against pugixml and libxml2 (xmlReadFile) on the MIME database and a generated file;"
echo "  first parse and binary load in a fresh process; binary row: our binary form against our text parse."
echo "pack rows: our packing driver (pixel step, area order) against stb_rect_pack on the same rectangles, run in turns;"
echo "  fill above: the packed area over the box around it, for each."
echo "producer rows: our normal and tangent-space producers against assimp's GenSmoothNormals/CalcTangentSpace."
echo "object list rows: our save and load (100,000 controllers; the whole-scene model file scaled to 100 MB with"
echo "  many models) against a plain write and read of the same bytes, in MB/s, so there below 1 means ours is slower."
echo "  chain row: loading 60,000 objects each linked under the one before against 60,000 without parents (ms)."
echo "unique-vertex rows: the exporter's unique-vertex build, and the filter's whole per-mesh conversion, against"
echo "  meshopt_generateVertexRemap on the same corners (processor time); count rows: the unique vertices each found."
echo "vertex-cache rows: the model file's triangle order against meshopt_optimizeVertexCacheFifo, cache of 16;"
echo "  ACMR rows: each output's average cache miss ratio (meshopt_analyzeVertexCache, FIFO of 16)."
echo "weld rows: the weld filter on 1,000,000 positions, 30% repeated: at tolerance 0 against meshopt_generateVertexRemap,"
echo "  its whole pass at 1e-5 against assimp's JoinIdenticalVertices (processor time); unique rows: what each kept."
echo "export rows: a whole meshwright_host export of generated models of 100k, 1M and 3M triangles in meshes of 20,000, and"
echo "  of 640k in eight meshes of 80,000 (read, extracted, filtered, model file written) against assimp's own import of the"
echo "  same file with JoinIdenticalVertices and Triangulate, each in a fresh process (wall time); peak memory: each"
echo "  process's maximum resident set."
echo "ratio = ours / peer (median of repeated runs): below 1 means ours is faster."
