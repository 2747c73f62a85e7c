#!/bin/sh
# The benchmark: builds the shell's bench build, the floor and the driver, runs
# both programs side by side on a private display and prints the table.
# BENCH_RUNS=n sets the number of runs of each (default 5); see bench/driver.cpp
# for the other switches. Then the watcher's rows on large and deep trees
# (bench/watcher_bench.cpp).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOR_BUILD_BENCH=ON >/dev/null
cmake --build build -j4 --target vantor-bench vantor-bench-watcher
./build/bench/vantor-bench
exec ./build/bench/vantor-bench-watcher
