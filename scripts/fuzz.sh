#!/usr/bin/env bash
# Builds the tree with clang in build/fuzz (library, programs and fuzz harnesses, no
# tests) and runs each fuzz harness for a while.
#   scripts/fuzz.sh [seconds] [harness...]
# Each harness runs for the given seconds (default 60), several at once (FUZZ_JOBS,
# default the processor count) in FUZZ_BUILD_DIR (default build/fuzz). With 0 seconds
# each harness only runs its seeds once and stops, as the test command does. The build
# runs CMAKE_BUILD_PARALLEL_LEVEL jobs at once when that is set, else one per core.
# Every harness starts from the seeds in fuzz/corpus/
# and from seeds made now out of samples/ (bundles, file logs, XML, scripts, and
# their compiled forms made by bundler), and keeps what it learns in
# <build>/corpus/<harness>. An input that fails is saved in
# <build>/findings/<harness>/; each harness's report is in <build>/logs/.
# Exits 1 when a harness found a failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
jobs=${FUZZ_JOBS:-$(nproc)}
out=${FUZZ_BUILD_DIR:-$top/build/fuzz}
# Absolute, as each harness runs in a folder of its own.
mkdir -p "$out" && out=$(cd "$out" && pwd)

# The whole tree, not only the harnesses and bundler, so that every line of the library
# and the programs meets clang and its warnings.
CC=clang CXX=clang++ cmake -S "$top" -B "$out" -G Ninja -DOSTREL_SANITIZE=ON -DOSTREL_WERROR=ON \
  -DOSTREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$out" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
# Every harness that fuzz/ builds, unless some are named.
all_harnesses=()
for program in "$out"/fuzzers/fuzz_*; do all_harnesses+=("${program##*/fuzz_}"); done
harnesses=("${@:-${all_harnesses[@]}}")

# --- seeds ---------------------------------------------------------------------
seeds=$out/seeds
rm -rf "$seeds"
for harness in "${all_harnesses[@]}"; do
  mkdir -p "$seeds/$harness"
  if [ -d "$top/fuzz/corpus/$harness" ]; then cp "$top/fuzz/corpus/$harness/." -r "$seeds/$harness/"; fi
done
samples=$top/samples
cp "$samples"/bundles/*.bundle "$seeds/bundle_directory/"
cp "$samples"/logs/*.xml "$seeds/file_log/"
for harness in xml_text xml_include; do
  find "$samples/game" -name '*.xml' -exec cp {} "$seeds/$harness/" \;
done
find "$samples/game" -name '*.qsf' -exec cp {} "$seeds/script_source/" \;

# The compiled forms come from bundler itself, run on copies of the text seeds. Some
# seeds do not compile on purpose, so its exit code is not looked at.
work=$out/seed-work
rm -rf "$work"
mkdir -p "$work/xml" "$work/scripts"
cp "$seeds"/xml_text/* "$work/xml/"
cp "$seeds"/script_source/* "$work/scripts/"
quietly() { "$@" >/dev/null 2>&1 || true; }
(cd "$work/xml" && quietly "$out/bundler" compile-xml -a -r . .)
(cd "$work/scripts" && quietly "$out/bundler" compile-scripts -a .)
find "$work/xml" -name '*.xmb' -exec cp {} "$seeds/xml_binary/" \;
find "$work/scripts" -name '*.qxe' -exec cp {} "$seeds/compiled_script/" \;
cp -r "$samples/game" "$work/game"
quietly "$out/bundler" quick-bundle -r "$work/game" -D "$seeds/bundle_directory/quick.bundle"

# --- runs ----------------------------------------------------------------------
mkdir -p "$out/logs"
# libFuzzer takes -max_total_time=0 for no limit, so 0 seconds is -runs=0 instead: the
# seeds only, without what earlier runs learnt.
if [ "$seconds" = 0 ]; then
  how_long=(-runs=0)
else
  how_long=(-max_total_time="$seconds")
fi
run_harness() {
  local harness=$1
  local learnt=()
  if [ "$seconds" != 0 ]; then learnt=("$out/corpus/$harness"); fi
  mkdir -p "$out/corpus/$harness" "$out/findings/$harness" "$out/runs/$harness"
  # In a folder of its own, as the scene harness writes its export where it runs.
  (cd "$out/runs/$harness" && "$out/fuzzers/fuzz_$harness" "${how_long[@]}" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/findings/$harness/" "${learnt[@]}" "$seeds/$harness") \
    >"$out/logs/$harness.log" 2>&1 && echo 0 >"$out/logs/$harness.rc" || echo $? >"$out/logs/$harness.rc"
}

for harness in "${harnesses[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_harness "$harness" &
done
wait

failed=0
for harness in "${harnesses[@]}"; do
  if [ "$(cat "$out/logs/$harness.rc")" = 0 ]; then result=ok; else result="FAILED (see $out/logs/$harness.log)"; failed=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$harness.log" | tail -1)
  printf '%-18s %10s runs  %s\n' "$harness" "${runs:-?}" "$result"
done
# The end of each failed harness's report, for a run whose build folder is not kept (CI).
for harness in "${harnesses[@]}"; do
  if [ "$(cat "$out/logs/$harness.rc")" != 0 ]; then
    echo "--- end of $out/logs/$harness.log"
    tail -n 60 "$out/logs/$harness.log"
  fi
done
exit "$failed"
