#!/usr/bin/env bash
# A batch of list thumbnails for large covers the user set: COUNT thumbnail requests at once in
# one process, for covers of about 20 MB (random pixels, made here with ImageMagick: a baseline
# JPEG, a progressive JPEG and a PNG run), peak memory from /usr/bin/time -v. Throwaway HOME.
# The goal: under 150 MB for 12.
# Usage: bench/thumbnail_bench.sh [COUNT]   (default 12)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bench="${QP_BENCH_BIN:-$root/build/bench/thumbnail_bench}"
[ -x "$bench" ] || { echo "build thumbnail_bench first: cmake --build build --target thumbnail_bench"; exit 1; }
count="${1:-12}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for kind in "jpg 3300x3000 None" "jpg 3300x3000 Plane" "png 2500x2700 None"; do
  set -- $kind
  ext="$1" size="$2" interlace="$3"
  export HOME="$work/home-$ext-$interlace" XDG_DATA_HOME="$work/home-$ext-$interlace/.local/share"
  mkdir -p "$HOME"
  picture="$work/cover.$ext"
  convert -size "$size" xc: +noise Random -depth 8 -quality 95 -interlace "$interlace" "$picture"
  echo "== $ext cover (interlace $interlace) of $(stat -c %s "$picture") bytes ($size), $count thumbnails at once"
  "$bench" setup "$picture" "$count"
  /usr/bin/time -v "$bench" run "$count" 2> "$work/time.txt"
  grep -E "Maximum resident set size|Elapsed \(wall clock\)" "$work/time.txt"
done
