#!/bin/sh
# Builds the libFuzzer targets (clang, ASan/UBSan) in build-fuzz and runs each
# for the given seconds (default 10) from its seed corpus, long inputs tried from the
# start (-len_control=0), so JSON inputs reach kilobytes; the call-body targets also read a
# short input as a body nested or repeated far past that (fuzz::expand). A crash, a leak or a
# broken property fails; the input is kept as build-fuzz/crashes/<target>/crash-*.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-10}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DVANTOR_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j"${JOBS:-$(nproc)}" --target fuzz-all
failed=""
for seeds in fuzz/corpus/*/; do
  target=$(basename "$seeds")
  # New inputs go to a scratch folder: the checked-in seeds stay as they are.
  work=build-fuzz/corpus/$target
  crashes=build-fuzz/crashes/$target
  mkdir -p "$work" "$crashes"
  echo "fuzz-$target: ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       "build-fuzz/fuzz/fuzz-$target" -max_total_time="$seconds" -max_len=4096 -len_control=0 -timeout=10 \
       -print_final_stats=1 -artifact_prefix="$crashes/" "$work" "$seeds" \
       >"build-fuzz/fuzz-$target.log" 2>&1; then
    tail -n 40 "build-fuzz/fuzz-$target.log"
    failed="$failed $target"
  else
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "build-fuzz/fuzz-$target.log" | tail -n 1 || true
  fi
done
if [ -n "$failed" ]; then
  echo "fuzzing found faults in:$failed (inputs under build-fuzz/crashes/)"
  exit 1
fi
echo "fuzzing: no faults"
