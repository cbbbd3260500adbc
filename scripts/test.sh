#!/usr/bin/env bash
# Builds the library, its tests and (with clang) the fuzz targets, and runs
# every test under CTest.
#   scripts/test.sh            sanitizer build (AddressSanitizer + UBSan) in build-asan/,
#                              made with clang when it is installed
#   ASAN=OFF scripts/test.sh   plain build in build/
# JOBS: parallel compile jobs (default: the cores this process may use);
# CTEST_JOBS: tests at a time (default: twice JOBS, since many tests wait on
# a server, a child process or a timer rather than compute).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
ASAN="${ASAN:-ON}"
jobs="${JOBS:-$(nproc)}"
ctest_jobs="${CTEST_JOBS:-$((jobs * 2))}"
if [ "$ASAN" = "ON" ]; then
  dir=build-asan
  # One clang sanitizer build serves the tests and the fuzz targets.
  if [ -z "${CXX:-}" ] && command -v clang++ >/dev/null 2>&1; then
    export CC=clang CXX=clang++
  fi
else
  dir=build
fi
# A build folder made with another compiler is made afresh.
if [ -n "${CXX:-}" ] && [ -f "$dir/CMakeCache.txt" ] &&
   ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*$(command -v "$CXX" || echo "$CXX")\$" "$dir/CMakeCache.txt"; then
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
fi

start=$(date +%s)
cmake -S . -B "$dir" -G Ninja -DASAN="$ASAN" -DBUILD_BENCH=OFF -DUNITY=ON >/dev/null
cmake --build "$dir" -j "$jobs"
built=$(date +%s)

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$dir" --output-on-failure -j "$ctest_jobs" --timeout 300
tested=$(date +%s)
echo "test.sh: build $((built - start)) s, tests $((tested - built)) s (in $dir)"
