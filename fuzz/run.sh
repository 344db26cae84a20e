#!/bin/sh
# Builds the fuzz targets as libFuzzer binaries with clang (AddressSanitizer
# and UndefinedBehaviorSanitizer on) and runs each for a bounded time.
#
#   fuzz/run.sh [seconds per target] [target...]
#
# Targets: ip_address, rules (both by default); 60 seconds each by default.
# New inputs go into build/fuzz/corpus/TARGET, never into the committed
# corpus; an input that breaks a property is written as
# build/fuzz/crash-* and must be copied into fuzz/corpus/TARGET/ once fixed.
set -eu

seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-ip_address rules}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz
# FUZZ_FLAGS adds libFuzzer options (e.g. FUZZ_FLAGS=-max_len=512).
# FUZZ_JOBS=N runs N processes per target, each logging to build/fuzz/fuzz-*.log.
parallel=""
[ "${FUZZ_JOBS:-1}" -gt 1 ] && parallel="-jobs=$FUZZ_JOBS -workers=$FUZZ_JOBS"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
  -DSORVANE_SANITIZE=address,undefined \
  -DSORVANE_LIBFUZZER=ON \
  -DSORVANE_BENCH=OFF >/dev/null
for target in $targets; do
  cmake --build "$build" --target "${target}_fuzz"
done

for target in $targets; do
  mkdir -p "$build/corpus/$target"
  dict=""
  [ -f "$root/fuzz/$target.dict" ] && dict="-dict=$root/fuzz/$target.dict"
  echo "== $target: $seconds s"
  (cd "$build" && "./fuzz/${target}_fuzz" $dict -max_total_time="$seconds" \
    $parallel ${FUZZ_FLAGS:-} -print_final_stats=1 \
    "$build/corpus/$target" "$root/fuzz/corpus/$target")
done
