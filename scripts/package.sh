#!/bin/sh
# Makes the .deb and the .rpm of the shell with CPack; each records its own package kind
# in its copy of the executable, so that the updater installs the same kind.
#   package.sh             build build/ (the shell only) and package it into build/packages/
#   package.sh BUILD OUT   package the already built tree BUILD into OUT (the tests do)
set -eu
cd "$(dirname "$0")/.."
if [ $# -eq 0 ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$(nproc)" --target vantor vantor-web-extension vantor-icons vantor-package-doc
  set -- build build/packages
fi
[ $# -eq 2 ] || { echo "usage: $0 [<build folder> <output folder>]" >&2; exit 2; }
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
rm -rf "$out/_CPack_Packages"
cpack --config "$build/CPackConfig.cmake" -B "$out" -G "DEB;RPM"
# CPack's staging folders are not part of the result.
rm -rf "$out/_CPack_Packages"
ls "$out"/*.deb "$out"/*.rpm
