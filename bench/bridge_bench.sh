#!/usr/bin/env bash
# One `invoke` round trip through the real native bridge (page -> message handler -> task ->
# main loop -> evaluate_javascript -> JSON.parse) with a result of 10,000 book groups, timed
# inside the page. Runs the built application under Xvfb with a throwaway HOME.
# Usage: bench/bridge_bench.sh [ROUNDS] [GROUPS]   (defaults 10 and 10000)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
app="$root/build/src/desktop/quillane-plen"
[ -x "$app" ] || { echo "build the application first: cmake --build build"; exit 1; }
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share"
QP_SELFTEST=bench QP_SELFTEST_ROUNDS="${1:-10}" QP_SELFTEST_GROUPS="${2:-10000}" \
  timeout 600 xvfb-run -a "$app" 2>/dev/null | grep '^BENCH'
