#!/usr/bin/env bash
# Long forms of the table stress tests, not part of ./test.sh: the crash test (the real server
# and kest-dbf killed with SIGKILL while writing) for many rounds, and the concurrency model test
# for many seeds. Builds the normal tree first. Rounds and seeds: $1 and $2 (200 and 2000).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)"
KEST_CRASH_ROUNDS=${1:-200} build/tests/e2e_tests --gtest_filter='TableCrashTest.*'
KEST_MODEL_SEEDS=${2:-2000} build/tests/db_engine_tests --gtest_filter='ConcurrencyModelTest.*'
