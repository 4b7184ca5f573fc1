#!/usr/bin/env bash
# Times a whole quiltmake run on real game textures (every power-of-two PNG of Debian's
# chromium-bsu-data, copied once into the bench build) and reports its peak memory. Two
# runs: the full one (DXT5 atlases with every mip level, split as needed) and the same
# with -draft. The peer is nvcompress -bc3 compressing the same textures one by one
# with their mip levels (on the processor): the DXT work of the same texels without any packing.
#
# Then a large textures root with a small set, against the quiltmake of ebd89e8 (built
# here from the repository's history, see build_peer): the root holds those textures
# and every image of Debian's pingus-data, the set eight of the textures. The partial
# build (-p of the small set) reads the whole root and bakes the eight; the whole build
# bakes the chromium-bsu-data textures as well. Both programs write the same bytes,
# which the benchmark checks; their runs take turns on one processor (BENCH_CPU, see
# bench/timing.sh), and each row gives the medians of the wall time and of the
# processor time (user and system).
#
#   bench/quiltmake_bench.sh <bench build dir>
#
# Prints one line per benchmark: name, unit, ours, peer (tab-separated). BENCH_RUNS sets
# the timed runs of each command (default 7).
set -euo pipefail

build=${1:?usage: quiltmake_bench.sh <bench build dir>}
build=$(cd "$build" && pwd)
runs=${BENCH_RUNS:-7}
quiltmake="$build/quiltmake"
textures=/usr/share/games/chromium-bsu/png
pingus_images=/usr/share/games/pingus/data/images
work="$build/work/quiltmake"
data="$build/data/quiltmake"
peer_commit=ebd89e8

fail() {
    echo "quiltmake_bench: $*" >&2
    exit 1
}
# shellcheck source=bench/timing.sh
. "$(dirname "$0")/timing.sh"

[ -x "$quiltmake" ] || fail "no quiltmake program in $build"
[ -d "$textures" ] || fail "$textures is missing (Debian package chromium-bsu-data)"
command -v nvcompress >/dev/null || fail "nvcompress is missing (Debian package libnvtt-bin)"
[ -d "$pingus_images" ] || fail "$pingus_images is missing (Debian package pingus-data)"

# A PNG's width and height are the big-endian words at bytes 16 and 20.
is_power_of_two_png() {
    local width height
    read -r width height < <(od -An -j16 -N8 -tu1 "$1" | awk '{ print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }')
    ((width > 0 && (width & (width - 1)) == 0 && height > 0 && (height & (height - 1)) == 0))
}

if [ ! -d "$data/tex" ]; then
    rm -rf "$data" && mkdir -p "$data/tex.partial/game"
    for file in "$textures"/*.png; do
        if is_power_of_two_png "$file"; then cp "$file" "$data/tex.partial/game/"; fi
    done
    mv "$data/tex.partial" "$data/tex"
fi
cat >"$data/sets.xml" <<'SETS'
<sets>
  <atlas name="all" autofill="game" autosplit="true" width="512" height="512" texel_format="AF_DXT5"/>
</sets>
SETS
mkdir -p "$work"

clean_output() { rm -rf "$work/out" "$work/dds"; mkdir -p "$work/dds"; }
compress_each() {
    local file
    for file in "$data/tex/game"/*.png; do
        nvcompress -silent -nocuda -bc3 "$file" "$work/dds/$(basename "$file" .png).dds" >/dev/null || return 1
    done
}

cd "$data"
time_pair "quiltmake whole run ($(ls tex/game | wc -l) textures)" clean_output \
    "$quiltmake" tex sets.xml "$work/out" -- compress_each
time_pair "quiltmake -draft whole run" clean_output \
    "$quiltmake" -draft tex sets.xml "$work/out" -- compress_each

# Peak resident memory of one run, against the largest of nvcompress's runs.
if [ -x /usr/bin/time ]; then
    clean_output
    ours=$(/usr/bin/time -f %M "$quiltmake" tex sets.xml "$work/out" 2>&1 >/dev/null | tail -n 1)
    peer=0
    for file in "$data/tex/game"/*.png; do
        kib=$(/usr/bin/time -f %M nvcompress -silent -nocuda -bc3 "$file" "$work/dds/x.dds" 2>&1 >/dev/null | tail -n 1)
        ((kib > peer)) && peer=$kib
    done
    printf 'quiltmake peak memory\tKiB\t%s\t%s\n' "$ours" "$peer"
fi

# The large root: the textures above in game/, pingus-data's images in pingus/.
large="$data/large"
if [ ! -d "$large" ]; then
    rm -rf "$large.partial" && mkdir -p "$large.partial"
    cp -R "$data/tex/game" "$large.partial/game"
    cp -R "$pingus_images" "$large.partial/pingus"
    mv "$large.partial" "$large"
fi
cat >"$data/large.xml" <<'SETS'
<sets>
  <atlas name="game" autofill="game" autosplit="true" width="512" height="512" texel_format="AF_DXT5"/>
  <atlas name="hud" width="256" height="256" texel_format="AF_DXT5">
    <t name="hero"/><t name="heroShields"/><t name="life"/><t name="powerUpAmmo"/>
    <t name="powerUpShield"/><t name="useItem00"/><t name="useItem01"/><t name="stat-top"/>
  </atlas>
</sets>
SETS
large_textures=$(find "$large" -type f \( -name '*.png' -o -name '*.tga' -o -name '*.dds' -o -name '*.bmp' \) | wc -l)

build_peer "$peer_commit" quiltmake
peer_quiltmake=$peer_program

clean_large_output() { rm -rf "$work/out"; }

# The same bytes from both, for the partial and the whole build.
for filter in -phud ""; do
    for side in ours peer; do
        program=$quiltmake
        [ "$side" = ours ] || program=$peer_quiltmake
        rm -rf "$work/out-$side"
        "$program" ${filter:+"$filter"} large large.xml "$work/out-$side" >/dev/null ||
            fail "$program ${filter:-(whole)} failed on the large root"
    done
    diff -r "$work/out-ours" "$work/out-peer" >/dev/null ||
        fail "quiltmake and the quiltmake of $peer_commit wrote different files (${filter:-whole build})"
done
rm -rf "$work/out-ours" "$work/out-peer"

(
    pin_to_one_processor
    measure_wall_and_processor "quiltmake -p of 8 textures, root of $large_textures vs $peer_commit" clean_large_output \
        "$quiltmake" -phud large large.xml "$work/out" -- "$peer_quiltmake" -phud large large.xml "$work/out"
    measure_wall_and_processor "quiltmake whole build, root of $large_textures vs $peer_commit" clean_large_output \
        "$quiltmake" large large.xml "$work/out" -- "$peer_quiltmake" large large.xml "$work/out"
)
