#!/usr/bin/env bash
# Builds bundler and runs it on the sample game data in samples/, so every command
# that exists can be seen working end to end. Output goes to build/samples-out.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
OSTREL_BUILD_TARGET=bundler "$top/scripts/build.sh" plain
bundler="$top/build/plain/bundler"
out="$top/build/samples-out"
rm -rf "$out"
mkdir -p "$out"

step() {
  echo
  echo "\$ bundler $*"
  set +e
  "$bundler" "$@"
  local code=$?
  set -e
  echo "(exit code $code)"
}

cd "$top/samples"
step -h
# The commands that write beside their inputs work on a copy of the game.
cp -r "$top/samples/game" "$out/game"
(cd "$out/game" && step -v compile-xml -r . 'data\levels\intro.xml' && step -v compile-xml -m -r . Data)
(cd "$out/game" && step -v compile-scripts Data/Scripts && step -v compile-scripts -m Data/Scripts)
step -v merge-logs "$out/merged-log.xml" logs/intro_run.xml logs/harbour_run.xml
# quick-bundle packs the whole game copy into its own bundles folder; bundle packs the
# files that one run opened, in the order it opened them. list shows what went in.
step -vv quick-bundle -r "$out/game"
step list -r "$out/game/bundles/quick.bundle"
step -v bundle -r "$out/game" -D "$out/intro.bundle" logs/intro_run.xml
step list -r -f "$out/intro.bundle"
# extract unpacks the sample bundle; make-patch compares it with a bundle of a changed
# copy, and extract -d applies that patch to the unpacked copy, which then matches.
mkdir -p "$out/unpacked" "$out/one-file" "$out/changed"
step -v extract -r bundles/sample.bundle / "$out/unpacked"
step extract bundles/sample.bundle 'data\levels\intro.xml' "$out/one-file"
cp -r "$out/unpacked/data" "$out/changed/" && rm -r "$out/changed/data/textures"
echo "changed" >> "$out/changed/data/readme.txt" && echo "new level" > "$out/changed/data/levels/new.xml"
step quick-bundle -r "$out/changed" -D "$out/changed.bundle"
step -v make-patch bundles/sample.bundle "$out/changed.bundle" "$out/patch.bundle"
step list -r "$out/patch.bundle"
step -v extract -r -d "$out/patch.bundle" / "$out/unpacked"
if diff -r "$out/unpacked" "$out/changed"; then echo "The patched copy matches the changed copy."; fi

# quiltmake packs the sample textures in samples/atlas into a DXT1 atlas, props split
# over several PNG atlases and a texture set; then what it wrote is shown.
OSTREL_BUILD_TARGET=quiltmake "$top/scripts/build.sh" plain
echo
echo "\$ quiltmake -v textures sets.xml $out/atlas"
set +e
(cd "$top/samples/atlas" && "$top/build/plain/quiltmake" -v textures sets.xml "$out/atlas")
echo "(exit code $?)"
set -e
(cd "$out/atlas" && find . -type f | sort)
cat "$out/atlas/town/walls/tdb_atlas_set.xml"
nvddsinfo "$out/atlas/town/walls/atlas.dds" | sed -n '1,20p'

# meshwright_host loads the exporter plug-in as the 3D host would and exports the
# sample skinned arm, answering the options dialog with snapping to half a unit; its
# settings store is kept in the output folder.
OSTREL_BUILD_TARGET=meshwright_host "$top/scripts/build.sh" plain
printf 'dialog 104: check 1025\ndialog 104: set 1026 0.5\n' > "$out/answers.txt"
echo
echo "\$ meshwright_host --answers answers.txt scenes/skinned_arm.scene $out/arm"
set +e
MESHWRIGHT_SETTINGS_ROOT="$out/settings" "$top/build/plain/meshwright_host" --answers "$out/answers.txt" \
  "$top/samples/scenes/skinned_arm.scene" "$out/arm" | tee "$out/arm-host.txt"
echo "(exit code ${PIPESTATUS[0]})"
set -e

# The summary that the progress dialog ended with (field 1021 of dialog 103 in the
# host's transcript), its escapes turned back into line ends and characters.
echo
echo "Summary of the export:"
awk '/^  1021 edit "/ {
    text = substr($0, 14, length($0) - 14)
    out = ""
    for (i = 1; i <= length(text); i++) {
        c = substr(text, i, 1)
        if (c == "\\") {
            c = substr(text, ++i, 1)
            if (c == "n") out = out "\n"
            else if (c != "r") out = out c
        } else out = out c
    }
    printf "%s", out
}' "$out/arm-host.txt"

# The model file: an object list whose 12-byte header holds the record count, and
# whose records each start with their class's type id, a reference id and the payload
# size. Listed here record by record, from those headers alone.
echo
if [ ! -f "$out/arm.ostrel" ]; then
  echo "No model file was written."
  exit 1
fi
echo "Model file $out/arm.ostrel, $(stat -c %s "$out/arm.ostrel") bytes:"
od -An -v -tu1 "$out/arm.ostrel" | awk '
BEGIN {
    n = split("5DC011B8 AnimationData 7623C465 AuthorTag 186A8BBF KeyEvents 29276B1D MaterialGroup " \
          "3C54609C Material 0FFCD100 Object3D FFA13B80 Light 46BF31A7 Camera 62212D88 Model " \
          "65CC1825 SkinBones 7AB072D3 Geometry 4C507A13 Topology 03B634BD TopologyIP " \
          "2C1F096F NormalManagingGP 5ED2532F TextureSpaceGP 76BF5B66 LinearFloatController " \
          "26A5128C LinearVector3Controller 648A206C QuatLinearRotationController " \
          "679D695B LookAtConstrRotationController 3D756E0C IKChainTarget " \
          "F6C1EEF7 IKChainRotationController", pairs, " ")
    for (i = 1; i < n; i += 2) class[pairs[i]] = pairs[i + 1]
}
{ for (i = 1; i <= NF; i++) byte[count++] = $i }
function word(at) { return byte[at] + 256 * (byte[at + 1] + 256 * (byte[at + 2] + 256 * byte[at + 3])) }
END {
    records = word(8)
    at = 12
    for (r = 0; r < records && at + 12 <= count; r++) {
        type = sprintf("%08X", word(at)); size = word(at + 8)
        printf "  %-30s %7d bytes\n", (type in class) ? class[type] : "type " type, size
        at += 12 + size
    }
}'
