#!/usr/bin/env bash
# Installs what the project needs, builds it and starts the application.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
./tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
jobs="$(awk -v n="$(nproc)" '/MemAvailable/ { j = int($2 / 1572864); if (j > n) j = n; if (j < 2) j = 2; print j }' /proc/meminfo)"
cmake --build build -j "$jobs"
if [ -x build/src/desktop/quillane-plen ]; then
  exec build/src/desktop/quillane-plen
fi
echo "Built the back end and tests; the desktop window is not part of this build yet."
