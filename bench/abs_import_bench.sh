#!/usr/bin/env bash
# Library import from the fake Audiobookshelf server: ITEMS generated books (short listing form),
# every listing page, bulk read and item read answering LATENCY_MS late, timed as a whole
# `quillane-harness invoke import_from_abs` run, median of ROUNDS runs; peak RSS from
# /usr/bin/time -v. Throwaway HOME. The floor is the requests (listing pages, the short or empty
# last one included, and one bulk read per page of 100) x latency / 4, the pages the import has
# in flight at once (each a listing request followed by its bulk read).
# Usage: bench/abs_import_bench.sh [ROUNDS] [ITEMS] [LATENCY_MS]   (defaults 5, 10000, 0)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
harness="${QP_HARNESS:-$root/build/tools/harness/quillane-harness}"
fake="${QP_FAKE_ABS:-$root/build/tests/quillane-fake-abs}"
[ -x "$harness" ] && [ -x "$fake" ] || { echo "build quillane-harness and quillane-fake-abs first"; exit 1; }
rounds="${1:-5}" items="${2:-10000}" latency="${3:-0}"
work="$(mktemp -d)"
fake_pid=""
trap '[ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null; rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$XDG_DATA_HOME/Quillane"

"$fake" --books "$items" --latency-ms "$latency" >"$work/fake.out" 2>/dev/null &
fake_pid=$!
for _ in $(seq 1 100); do [ -s "$work/fake.out" ] && break; sleep 0.1; done
read -r base token <"$work/fake.out"
cat >"$XDG_DATA_HOME/Quillane/config.json" <<JSON
{"abs_base_url": "$base", "abs_api_token": "$token", "abs_library_id": "lib_audiobooks",
 "openai_api_key": "", "librarything_dev_key": "", "backup_tags": true, "genre_enforcement": true,
 "custom_providers": []}
JSON

walls=() rss=()
for _ in $(seq 1 "$rounds"); do
  start=$(date +%s%N)
  /usr/bin/time -v -o "$work/time.log" "$harness" invoke import_from_abs '{"request":null}' >"$work/out" 2>/dev/null
  end=$(date +%s%N)
  tail -n 1 "$work/out" | grep -q "\"total_imported\":$items" || { echo "import did not return $items books"; exit 1; }
  walls+=("$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", (e - s) / 1e9 }')")
  rss+=("$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.log")")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
wall=$(median "${walls[@]}")
floor=$(awk -v n="$items" -v l="$latency" 'BEGIN { pages = int(n / 100) + 1; batches = int((n + 99) / 100);
  printf "%.3f", (pages + batches) * l / 1000 / 4 }')
ratio=$(awk -v w="$wall" -v f="$floor" 'BEGIN { if (f > 0) printf "%.2f", w / f; else print "-" }')
echo "import_from_abs, $items items, short form, ${latency} ms: wall $wall s (median of $rounds), floor $floor s, ratio $ratio, peak RSS $(( $(median "${rss[@]}") / 1024 )) MiB (median), $(( $(printf '%s\n' "${rss[@]}" | sort -g | tail -1) / 1024 )) MiB (max)"
