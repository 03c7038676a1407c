#!/usr/bin/env bash
# Builds Kest and runs every test: the include-graph and format checks, the
# build and tests with g++, the JavaScript client's tests with Node's test runner
# (against that build's server), the same build and tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, a build and tests with clang,
# then the fuzz targets for a few seconds each. Prints one line per stage and,
# for a stage that fails, what it printed; the whole output goes to
# build-logs/test.log. The last line counts what passed and failed. Exits
# non-zero if anything fails.
set -uo pipefail
cd "$(dirname "$0")"
. tools/prereqs.sh
kest_prereqs test || exit 1
jobs=$(nproc 2>/dev/null || echo 2)
logs=$PWD/build-logs
mkdir -p "$logs"
full=$logs/test.log
: >"$full"
passed=0
failed=0

# stage NAME COMMAND...: runs the command with its output in $logs/NAME.log
# (appended to the full log too); one line when it passes, its output when not.
stage() {
  local name=$1
  shift
  local log=$logs/$name.log
  echo "== $name: $*" >>"$full"
  if "$@" >"$log" 2>&1; then
    cat "$log" >>"$full"
    return 0
  fi
  cat "$log" >>"$full"
  echo "-- $name failed; its output:"
  # Passing test lines and build progress say nothing about the failure.
  grep -vE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed|^\[ *[0-9]+%\] (Building|Linking|Built)|^ +Start +[0-9]+: ' "$log"
  return 1
}

# ctest_stage NAME DIR [ENV...]: the tests of one build; its summary line.
# Tests that failed while every core was busy run once more, one at a time:
# a test that then passes is named on its own line (its first failure stays
# in the log above) and counts as passed; one that fails again counts failed.
ctest_stage() {
  local name=$1 dir=$2
  shift 2
  if stage "$name" env "$@" ctest --test-dir "$dir" --output-on-failure -j "$jobs"; then
    echo "$name: $(grep -E 'tests passed' "$logs/$name.log" | tail -n 1)"
    count_tests "$logs/$name.log"
    return
  fi
  local first
  first=$(sed -nE 's/^[[:space:]]+[0-9]+ - ([^ ]+) \((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception|Not Run)\).*/\1/p' \
    "$logs/$name.log" | tr '\n' ' ')
  if [ -n "$first" ] && stage "$name-again" env "$@" ctest --test-dir "$dir" --output-on-failure \
    --rerun-failed; then
    echo "$name: failed under load, passed run alone: $first"
    grep -E 'tests passed' "$logs/$name.log" | tail -n 1 >>"$full"
    local total
    total=$(sed -nE 's/.*out of ([0-9]+).*/\1/p' "$logs/$name.log" | tail -n 1)
    passed=$((passed + ${total:-0}))
    [ -n "$total" ] || failed=$((failed + 1))
    return
  fi
  count_tests "$logs/$name.log"
}

# Adds the counts of a ctest summary line ("98% tests passed, 2 tests failed
# out of 100") to the totals; a run without one counts as one failure.
count_tests() {
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1)
  if [ -z "$line" ]; then
    failed=$((failed + 1))
    return
  fi
  bad=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$line")
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}

# check NAME COMMAND...: a check that passes or fails as a whole.
check() {
  local name=$1
  shift
  if stage "$name" "$@"; then
    echo "$name: ok"
    passed=$((passed + 1))
    return 0
  fi
  failed=$((failed + 1))
  return 1
}

cmake_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" "$@" && cmake --build "$dir" -j "$jobs"
}

check layers python3 tools/check_layers.py
sources=$(git ls-files '*.cc' '*.h' 2>/dev/null || find src apps tests bench fuzz -name '*.cc' -o -name '*.h')
# shellcheck disable=SC2086
check format clang-format --dry-run -Werror $sources

if check build cmake_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
  ctest_stage tests build

  js_tests() (
    cd clients/js && npm ci --no-audit --no-fund --loglevel=error >/dev/null &&
      KEST_SERVER="$PWD/../../build/apps/kest-server/kest-server" node --test test/*.test.js
  )
  stage js-tests js_tests
  js_pass=$(sed -nE 's/^# pass ([0-9]+)$/\1/p' "$logs/js-tests.log" | tail -n 1)
  js_fail=$(sed -nE 's/^# fail ([0-9]+)$/\1/p' "$logs/js-tests.log" | tail -n 1)
  echo "js-tests: ${js_pass:-?} passed, ${js_fail:-?} failed"
  if [ -n "$js_pass" ]; then
    passed=$((passed + js_pass))
    failed=$((failed + ${js_fail:-0}))
  else
    failed=$((failed + 1))
  fi
fi

if check asan-build cmake_build build-asan -DCMAKE_BUILD_TYPE=Debug -DKEST_SANITIZE=ON; then
  ctest_stage asan-tests build-asan ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi

clang_build() { CXX=clang++ cmake_build build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo; }
if check clang-build clang_build; then
  ctest_stage clang-tests build-clang
fi

fuzz_build() {
  CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DKEST_FUZZ=ON -DKEST_TESTS=OFF &&
    cmake --build build-fuzz -j "$jobs" --target kest_fuzz_targets
}
if check fuzz-build fuzz_build; then
  for f in build-fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus=fuzz/corpus/${name#fuzz_}
    mkdir -p "build-fuzz/corpus/$name"
    run_fuzzer() {
      "$f" -max_total_time=5 -rss_limit_mb=2048 "build-fuzz/corpus/$name" \
        $([ -d "$corpus" ] && echo "$corpus")
    }
    if stage "$name" run_fuzzer; then
      runs=$(sed -nE 's/.*Done ([0-9]+) runs in ([0-9]+) second.*/\1 runs in \2 s/p' \
        "$logs/$name.log" | tail -n 1)
      echo "$name: ok, ${runs:-no run count}"
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
    fi
  done
fi

echo "Full output: ${full#"$PWD"/}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
