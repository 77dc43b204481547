#!/usr/bin/env bash
# Installs what the project needs, builds it and runs every test suite:
#   1. C++ unit tests (ctest) in a private D-Bus session with a real gnome-keyring
#   2. the same unit tests built with AddressSanitizer + UndefinedBehaviorSanitizer
#   3. each libFuzzer target for a bounded time (QP_FUZZ_SECONDS, default 30)
#   4. front-end unit tests (Vitest) and browser tests (Playwright + Chromium)
#   5. the window smoke test of the real application under Xvfb
# Exits non-zero on the first failing stage.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# One compile job per 1.5 GB of available memory at most (the largest units need about that),
# and never more than the processors.
jobs="$(awk -v n="$(nproc)" '/MemAvailable/ { j = int($2 / 1572864); if (j > n) j = n; if (j < 2) j = 2; print j }' /proc/meminfo)"
fuzz_seconds="${QP_FUZZ_SECONDS:-30}"

stage() { printf '\n==== %s ====\n' "$*"; }

stage "setup"
./tools/setup.sh

stage "build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

stage "unit tests"
tools/with-session.sh ctest --test-dir build --output-on-failure -j "$jobs"

stage "unit tests (ASan + UBSan)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQP_SANITIZE=ON -DQP_BUILD_APP=OFF >/dev/null
cmake --build build-asan -j "$jobs" --target all
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions="$root/tools/lsan.supp" \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  tools/with-session.sh ctest --test-dir build-asan --output-on-failure -j "$jobs"

stage "fuzz targets (${fuzz_seconds}s each)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQP_FUZZ=ON -DQP_BUILD_APP=OFF >/dev/null
cmake --build build-fuzz -j "$jobs"
shopt -s nullglob
fuzzers=(build-fuzz/tests/*_fuzz)
pids=()
for f in "${fuzzers[@]}"; do
  name="$(basename "$f")"
  mkdir -p "build-fuzz/corpus/$name"
  seeds=()
  [ -d "tests/fuzz/corpus/$name" ] && seeds=("tests/fuzz/corpus/$name")
  ( "$f" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=10 \
      -artifact_prefix="build-fuzz/corpus/$name-" "build-fuzz/corpus/$name" "${seeds[@]}" \
      >"build-fuzz/$name.log" 2>&1 && echo "fuzz $name: clean" ) \
    || { echo "fuzz $name: FAILED"; tail -n 40 "build-fuzz/$name.log"; exit 1; } &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done

if [ -f ui/package.json ]; then
  stage "front-end unit tests"
  (cd ui && npm test --silent)
fi

if [ -x tests/e2e/run.sh ]; then
  stage "browser tests"
  tools/with-session.sh tests/e2e/run.sh
fi

if [ -x tests/window/run.sh ]; then
  stage "window smoke test"
  tools/with-session.sh tests/window/run.sh
fi

stage "all tests passed"
