#!/usr/bin/env bash
# The long form of the hostile-client suite: every attack at its full size
# and duration (a thousand slow connections, a thousand connects a second for
# half a minute, ...) against the server of the ASan+UBSan build, then of the
# plain build. Takes about half an hour; prints each scenario's round trips
# and memory. The test command runs the short form.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/prereqs.sh
kest_prereqs test
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6
for build in build-asan build; do
  if [ "$build" = build-asan ]; then
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKEST_SANITIZE=ON >/dev/null
  else
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" -j "$jobs" --target hostile_tests kest-server
  echo "== hostile suite, long form, $build"
  KEST_HOSTILE_LONG=1 ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$build/tests/hostile_tests"
done
