#!/usr/bin/env bash
# Builds Kest and runs every test: once normally, then the JavaScript client's
# tests with Node's test runner (against the normal build's server), once under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the fuzz targets for a
# few seconds each when clang is present. Exits non-zero if anything fails.
set -euo pipefail
cd "$(dirname "$0")"
. tools/prereqs.sh
kest_prereqs test
jobs=$(nproc 2>/dev/null || echo 2)

echo "== build and test"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

echo "== JavaScript client tests"
(cd clients/js && npm ci --no-audit --no-fund --loglevel=error >/dev/null &&
  KEST_SERVER="$PWD/../../build/apps/kest-server/kest-server" node --test test/*.test.js)

echo "== build and test under ASan+UBSan"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKEST_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j "$jobs")

if command -v clang++ >/dev/null && [ -d fuzz ]; then
  echo "== fuzz targets"
  CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DKEST_FUZZ=ON -DKEST_TESTS=OFF >/dev/null
  cmake --build build-fuzz -j "$jobs" --target kest_fuzz_targets
  for f in build-fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus=fuzz/corpus/${name#fuzz_}
    mkdir -p "build-fuzz/corpus/$name"
    echo "-- $name"
    "$f" -max_total_time=5 -rss_limit_mb=2048 "build-fuzz/corpus/$name" $( [ -d "$corpus" ] && echo "$corpus" ) 2>&1 | tail -n 3
  done
fi
echo "All tests passed."
