#!/bin/sh
# Installs what is missing, builds, and runs every test. Tests that need a
# display, a session bus or a keyring start their own.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 600
