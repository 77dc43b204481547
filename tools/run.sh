#!/usr/bin/env bash
# Installs what the project needs, builds it and starts the application.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
./tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
if [ -x build/src/desktop/quillane-plen ]; then
  exec build/src/desktop/quillane-plen
fi
echo "Built the back end and tests; the desktop window is not part of this build yet."
