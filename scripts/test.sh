#!/usr/bin/env bash
# Builds the library and its tests and runs every test under CTest.
#   scripts/test.sh            sanitizer build (AddressSanitizer + UBSan) in build-asan/
#   ASAN=OFF scripts/test.sh   plain build in build/
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
ASAN="${ASAN:-ON}"
if [ "$ASAN" = "ON" ]; then dir=build-asan; else dir=build; fi
jobs="${JOBS:-$(nproc)}"
cmake -S . -B "$dir" -G Ninja -DASAN="$ASAN" -DBUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
