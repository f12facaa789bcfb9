#!/usr/bin/env bash
# Installs what is missing, then checks the formatting, builds everything
# three times and runs the tests in each build:
#   strict  build/       stricter warnings as errors; every test
#   asan    build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer; every test
#   tsan    build-tsan/  ThreadSanitizer; the engine, command-line and socket tests
# ZENTRELIX_STAGES picks stages (default "format strict asan tsan"), for
# example ZENTRELIX_STAGES=strict for a quick round. Extra arguments go to
# every ctest call (for example -R Http).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

stages=${ZENTRELIX_STAGES:-format strict asan tsan}
jobs=$(nproc)
# Most suites spend their time waiting on peers and timers, not computing,
# so four run at once even on two processors.
test_jobs=${ZENTRELIX_TEST_JOBS:-4}
# The sanitizer builds keep line tables only: their reports name the file
# and line, and the compiler writes a fraction of the debug data.
sanitizer_flags=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
export QT_QPA_PLATFORM=offscreen
# Leaks fail a test; a UB report ends the program (no recovery) so it fails.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

started=$SECONDS
stage_times=()
stage() {  # name, then the command
  local name=$1 begin=$SECONDS
  shift
  echo "=== $name" >&2
  "$@"
  stage_times+=("$name $((SECONDS - begin)) s")
}

build_and_test() {  # build dir, ctest label filter ("" for all), cmake options...
  local dir=$1 labels=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  local filter=()
  if [ -n "$labels" ]; then filter=(-L "$labels"); fi
  (cd "$dir" && ctest --output-on-failure --no-label-summary -j"$test_jobs" "${filter[@]}" ${CTEST_EXTRA[@]+"${CTEST_EXTRA[@]}"})
}
CTEST_EXTRA=("$@")

for s in $stages; do
  case $s in
    format)
      stage format ./scripts/check-format.sh ;;
    strict)
      stage strict build_and_test "${ZENTRELIX_BUILD_DIR:-build}" "" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENTRELIX_WERROR=ON ;;
    asan)
      stage asan build_and_test build-asan "" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENTRELIX_SANITIZE=ON -DZENTRELIX_BUILD_BENCH=OFF "${sanitizer_flags[@]}" ;;
    tsan)
      stage tsan build_and_test build-tsan "engine|sources|cli|socket" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENTRELIX_SANITIZE_THREAD=ON \
        -DZENTRELIX_BUILD_APP=OFF -DZENTRELIX_BUILD_BENCH=OFF "${sanitizer_flags[@]}" ;;
    *)
      echo "unknown stage: $s" >&2
      exit 2 ;;
  esac
done

echo "=== all stages passed in $((SECONDS - started)) s: ${stage_times[*]}" >&2
