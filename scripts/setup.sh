#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the sample
# run need. Does nothing when they are all there already.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libdw-dev libdw1 bison lua5.1 time
  clang libclang-rt-14-dev
  liblua5.1-0-dev libfreeimage-dev libsquish-dev libnvtt-bin
  libpugixml-dev libxml2-dev libxml2-utils libstb-dev
  libassimp-dev assimp-testmodels libmeshoptimizer-dev
  tzdata xkb-data dbus-session-bus-common shared-mime-info chromium-bsu-data pingus-data gnome-user-docs
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then sudo_cmd=(); else sudo_cmd=(sudo); fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
