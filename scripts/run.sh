#!/usr/bin/env bash
# Installs the dependencies, builds everything (plain build in build/) and runs
# the main job: Kestrova migrating a small Roundcube database end to end into
# the embedded SQLite groupware store of a demo server root, through our own
# api.so (scripts/demo/demo.sh), then shows the contacts stored.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "${JOBS:-$(nproc)}"
scripts/demo/demo.sh build
