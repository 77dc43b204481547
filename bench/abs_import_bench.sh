#!/usr/bin/env bash
# Library import from the fake Audiobookshelf server: ITEMS generated books (short listing form),
# every listing page, bulk read and item read answering LATENCY_MS late, timed as a whole
# `quillane-harness invoke import_from_abs` run, median of ROUNDS runs; peak RSS from
# /usr/bin/time -v. Throwaway HOME. The floor is the requests (listing pages, the short or empty
# last one included, and one bulk read per page of 100) x latency / 4, the pages the import has
# in flight at once (each a listing request followed by its bulk read). In the same run a plain
# client (python3) sends the same requests at the same concurrency to the same fake.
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
# The fake writes every item's replies before it prints its address: a large library takes a
# few seconds on a busy machine.
for _ in $(seq 1 600); do [ -s "$work/fake.out" ] && break; sleep 0.1; done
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
# The plain client: the same requests (each listing page, then the bulk read of its ids) from 4
# threads on kept-alive connections, reading the answers without using them.
plain=$(python3 - "$base" "$token" "$items" <<'PY'
import http.client, json, sys, threading, time, urllib.parse
base, token, items = sys.argv[1], sys.argv[2], int(sys.argv[3])
u = urllib.parse.urlparse(base)
pages = list(range(items // 100 + 1))
lock = threading.Lock()
def worker():
    c = http.client.HTTPConnection(u.hostname, u.port)
    auth = {"Authorization": "Bearer " + token}
    while True:
        with lock:
            if not pages: return
            p = pages.pop(0)
        c.request("GET", f"/api/libraries/lib_audiobooks/items?limit=100&page={p}&minified=0&expanded=1", headers=auth)
        ids = [r["id"] for r in json.loads(c.getresponse().read())["results"]]
        if ids:
            c.request("POST", "/api/items/batch/get", body=json.dumps({"libraryItemIds": ids}),
                      headers=dict(auth, **{"Content-Type": "application/json"}))
            c.getresponse().read()
start = time.time()
threads = [threading.Thread(target=worker) for _ in range(4)]
for t in threads: t.start()
for t in threads: t.join()
print(f"{time.time() - start:.3f}")
PY
)
wall=$(median "${walls[@]}")
floor=$(awk -v n="$items" -v l="$latency" 'BEGIN { pages = int(n / 100) + 1; batches = int((n + 99) / 100);
  printf "%.3f", (pages + batches) * l / 1000 / 4 }')
ratio=$(awk -v w="$wall" -v f="$floor" 'BEGIN { if (f > 0) printf "%.2f", w / f; else print "-" }')
echo "import_from_abs, $items items, short form, ${latency} ms: wall $wall s (median of $rounds), floor $floor s, ratio $ratio, plain client $plain s (ratio $(awk -v w="$wall" -v p="$plain" 'BEGIN { printf "%.2f", w / p }')), peak RSS $(( $(median "${rss[@]}") / 1024 )) MiB (median), $(( $(printf '%s\n' "${rss[@]}" | sort -g | tail -1) / 1024 )) MiB (max)"
