#!/usr/bin/env bash
# Installs the dependencies, builds what the main job needs (plain build in
# build/: the programs, api.so, zandrel-mkroot, zandrel-encipher and
# regex.so; scripts/test.sh builds the tests) and runs the main job: Kestrova
# migrating a small Roundcube database end to end into the embedded SQLite
# groupware store of a demo server root, through our own api.so
# (scripts/demo/demo.sh), then shows the contacts stored.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DUNITY=ON >/dev/null
cmake --build build -j "${JOBS:-$(nproc)}" --target kestrova pellomar api zandrel-mkroot zandrel-encipher regex
scripts/demo/demo.sh build
