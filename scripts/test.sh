#!/bin/sh
# Installs what is missing, builds, and runs every test: the unit tests and a
# smoke run of the real shell under the sanitizers first, a short run of every
# fuzz target, then everything, the real shell under Xvfb included.
# Tests that need a display, a session bus or a keyring start their own.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/sanitize.sh
./scripts/build.sh
./scripts/fuzz.sh 5
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 600
