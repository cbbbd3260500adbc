#!/usr/bin/env bash
# Runs every libFuzzer target of a clang sanitizer build for a short fixed
# time, each on a copy of its seeds (fuzz/corpus/<name>/) in a temporary
# folder, and fails on any crash, hang, leak or sanitizer report.
#   scripts/fuzz.sh [BUILD_DIR]        (default: build-asan, made by scripts/test.sh)
# FUZZ_SECONDS: seconds per target (default 30); FUZZ_BUDGET: seconds for
# the whole run (default 300): when the targets would take longer, each gets
# an equal share of it (at least 5 s); FUZZ_JOBS: targets at a time
# (default: the cores this process may use); FUZZ_TIMEOUT: seconds one input
# may take before it counts as a hang (default 10); FUZZ_SEED: libFuzzer's
# seed for every target (default 1, so that a run repeats and a shorter run
# tries a part of what a longer one with the same seed tried; 0 draws a new
# seed each time, for longer hunts).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-asan}"
per_target="${FUZZ_SECONDS:-30}"
budget="${FUZZ_BUDGET:-300}"
jobs="${FUZZ_JOBS:-$(nproc)}"
hang="${FUZZ_TIMEOUT:-10}"
seed="${FUZZ_SEED:-1}"

shopt -s nullglob
sources=(fuzz/fuzz_*.cpp)
if [ ${#sources[@]} -eq 0 ]; then
  echo "fuzz.sh: no fuzz targets in fuzz/"
  exit 0
fi
if ! grep -q '^CMAKE_CXX_COMPILER:.*clang' "$build/CMakeCache.txt" 2>/dev/null ||
   ! grep -q '^ASAN:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "fuzz.sh: $build is not a clang sanitizer build (scripts/test.sh makes one when clang is installed); fuzzing skipped"
  exit 0
fi

names=()
for src in "${sources[@]}"; do
  name=$(basename "$src" .cpp)
  name=${name#fuzz_}
  if [ ! -x "$build/fuzz_$name" ]; then
    echo "fuzz.sh: $build/fuzz_$name is not built" >&2
    exit 1
  fi
  names+=("$name")
done

count=${#names[@]}
rounds=$(( (count + jobs - 1) / jobs ))
if [ $((rounds * per_target)) -gt "$budget" ]; then
  per_target=$((budget / rounds))
  [ "$per_target" -ge 5 ] || per_target=5
fi
echo "fuzz.sh: $count target(s), ${per_target} s each, $jobs at a time (about $((rounds * per_target)) s)"

work=$(mktemp -d "${TMPDIR:-/tmp}/zandrel-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

# ASan and UBSan reports end the run with an error; so do leaks (libFuzzer
# checks for them after inputs that allocate more than they free).
export ASAN_OPTIONS="${FUZZ_ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${FUZZ_UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Each target runs in a folder of its own in the work folder, with its own
# temporary folder there, so that what the code under test writes beside it
# (files of a folder left unset, such as the queue's or the logs') or in the
# system's temporary folder is removed with the rest.
bin="$(cd "$build" && pwd)"
run_one() {
  local name=$1 dir="$work/$1"
  mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/cwd" "$dir/tmp"
  if [ -d "fuzz/corpus/$name" ]; then cp -R "fuzz/corpus/$name/." "$dir/corpus/"; fi
  local t0 t1 rc=0
  t0=$(date +%s)
  (cd "$dir/cwd" && TMPDIR="$dir/tmp" exec "$bin/fuzz_$name" -max_total_time="$per_target" -timeout="$hang" -seed="$seed" \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus") >"$dir/log" 2>&1 || rc=$?
  t1=$(date +%s)
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  if [ "$rc" -eq 0 ] && grep -qE '^SUMMARY: |runtime error:|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)' "$dir/log"; then
    rc=1
  fi
  echo "$rc $((t1 - t0)) ${execs:-0}" >"$dir/result"
}

t_start=$(date +%s)
running=0
for name in "${names[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true
t_end=$(date +%s)

failed=0
printf '%-28s %8s %14s  %s\n' target seconds executions result
for name in "${names[@]}"; do
  read -r rc secs execs <"$work/$name/result" || { rc=1; secs=0; execs=0; }
  if [ "$rc" -eq 0 ]; then result=ok; else result="FAILED (exit $rc)"; failed=1; fi
  printf '%-28s %8s %14s  %s\n' "fuzz_$name" "$secs" "$execs" "$result"
done
if [ "$failed" -ne 0 ]; then
  for name in "${names[@]}"; do
    read -r rc _ <"$work/$name/result" || rc=1
    [ "$rc" -eq 0 ] && continue
    echo
    echo "---- fuzz_$name: end of its log (the failing input is kept in fuzz-artifacts/) ----"
    tail -n 60 "$work/$name/log"
    mkdir -p "$build/fuzz-artifacts/$name"
    cp -R "$work/$name/artifacts/." "$build/fuzz-artifacts/$name/" 2>/dev/null || true
  done
fi
echo "fuzz.sh: total $((t_end - t_start)) s"
exit "$failed"
