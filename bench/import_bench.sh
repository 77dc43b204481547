#!/usr/bin/env bash
# Folder import on a large tree: 50,000 empty audio files in 5,000 folders (10 each, one folder
# in ten with a metadata.json), timed as a whole `quillane-harness invoke import_folders` run
# against `find DIR -type f | wc -l` on the same tree in the same run, warm cache, median of
# ROUNDS runs each; peak RSS from /usr/bin/time -v. Throwaway HOME and tree.
# Usage: bench/import_bench.sh [ROUNDS] [FOLDERS] [FILES_PER_FOLDER]   (defaults 5, 5000, 10)
# With QP_BENCH_SERVER=1 a server is configured (build/tests/quillane-fake-abs, whose cover search
# finds nothing), so every untagged book without a cover file is searched for one; with
# QP_BENCH_KEYRING=1 as well, the server token is kept in the credential store.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
harness="${QP_HARNESS:-$root/build/tools/harness/quillane-harness}"
[ -x "$harness" ] || { echo "build quillane-harness first: cmake --build build --target quillane-harness"; exit 1; }
rounds="${1:-5}" folders="${2:-5000}" per="${3:-10}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$HOME"
lib="$work/lib"
python3 - "$lib" "$folders" "$per" <<'PY'
import os, sys
lib, folders, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for f in range(folders):
    d = os.path.join(lib, f"Author {f // 50}", f"The Title {f:05d}")
    os.makedirs(d)
    for t in range(per):
        open(os.path.join(d, f"{t + 1:02d} - Chapter {t + 1}.mp3"), "wb").close()
    if f % 10 == 0:
        with open(os.path.join(d, "metadata.json"), "w") as out:
            out.write('{"title": "Book %d", "authors": ["Author %d"], "series": [{"name": "S", "sequence": "%d"}]}' % (f, f // 50, f % 7))
PY
args="{\"paths\":[\"$lib\"]}"

if [ "${QP_BENCH_SERVER:-}" = 1 ]; then
  fake="${QP_FAKE_ABS:-$root/build/tests/quillane-fake-abs}"
  [ -x "$fake" ] || { echo "build quillane-fake-abs first: cmake --build build --target quillane-fake-abs"; exit 1; }
  "$fake" > "$work/fake.out" &
  fake_pid=$!
  trap 'kill "$fake_pid" 2>/dev/null; rm -rf "$work"' EXIT
  until [ -s "$work/fake.out" ]; do sleep 0.1; done
  read -r url token < "$work/fake.out"
  mkdir -p "$XDG_DATA_HOME/Quillane"
  settings=$(printf '{"abs_base_url":"%s","abs_api_token":"%s","abs_library_id":"lib_audiobooks","openai_api_key":"","librarything_dev_key":"","backup_tags":true,"genre_enforcement":true,"custom_providers":[]}' "$url" "$token")
  if [ "${QP_BENCH_KEYRING:-}" = 1 ]; then
    # Saved as the application saves it: the token goes to the credential store (run under
    # tools/with-session.sh for a keyring), so every settings load reads it from there.
    "$harness" invoke save_config "{\"config\":$settings}" >/dev/null
  else
    echo "$settings" > "$XDG_DATA_HOME/Quillane/config.json"
  fi
fi

# Wall seconds of one run of the command given (nanosecond clock) and its peak RSS in KiB
# (from /usr/bin/time -v).
measure() {
  local log="$work/time.log" start end
  start=$(date +%s%N)
  /usr/bin/time -v -o "$log" "$@" >/dev/null
  end=$(date +%s%N)
  echo "$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", (e - s) / 1e9 }') $(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")"
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

find "$lib" -type f | wc -l >/dev/null  # warm the cache
"$harness" invoke import_folders "$args" >/dev/null
files=$(find "$lib" -type f | wc -l)
find_times=() import_times=() import_rss=()
for _ in $(seq "$rounds"); do
  read -r w _ < <(measure sh -c "find '$lib' -type f | wc -l")
  find_times+=("$w")
  read -r w r < <(measure "$harness" invoke import_folders "$args")
  import_times+=("$w") import_rss+=("$r")
done
find_med=$(printf '%s\n' "${find_times[@]}" | median)
import_med=$(printf '%s\n' "${import_times[@]}" | median)
rss_max=$(printf '%s\n' "${import_rss[@]}" | sort -g | tail -1)
echo "BENCH import_folders files=$files folders=$folders rounds=$rounds server=${QP_BENCH_SERVER:-0} keyring=${QP_BENCH_KEYRING:-0}"
echo "BENCH find_wall_s=$find_med import_wall_s=$import_med ratio=$(awk -v a="$import_med" -v b="$find_med" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }') import_peak_rss_kib=$rss_max"
