#!/usr/bin/env bash
# Installs the dependencies, builds everything (plain build in build/) and runs
# the main job. The server API library that the migration programs load is not
# built yet: for now the main job runs the benchmark of the text layer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "${JOBS:-$(nproc)}"
if [ -x build/bench_text ]; then
  echo "Running the text-layer benchmark (the server API library for kestrova is not built yet)"
  build/bench_text --benchmark_min_time=0.2
fi
