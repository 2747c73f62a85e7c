#!/bin/sh
# Builds the unit tests and the real shell with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang) and runs them: the unit tests, and short
# sessions of the shell under its own display and bus (smoke_gui_test), whose
# leak check runs before it ends. An error, a leak or any report fails.
set -eu
cd "$(dirname "$0")/.."
CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVANTOR_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
cd build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j"$(nproc)" --timeout 900
