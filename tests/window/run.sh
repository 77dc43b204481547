#!/usr/bin/env bash
# Window smoke test of the real application under Xvfb, with a throwaway HOME:
#   1. without a display the application ends with status 101 and says why;
#   2. with one, the window opens, the page loads, a command round trip through `invoke`
#      succeeds, an event reaches a `listen` callback, rejections carry plain text, inline
#      scripts are blocked, navigation away is refused, a call whose text cannot be read is
#      rejected rather than left waiting, and late results of calls left by the page before a
#      reload never settle the reloaded page's calls (the page's self-test, switched on by
#      QP_SELFTEST=1), and a snapshot of the window is kept in build/window/window.png;
#      then the library of the fake Audiobookshelf server (250 books) is loaded with "Load from
#      AudiobookShelf" into the list, whose snapshot is kept in build/window/library.png;
#      then the Settings tab, opened by its tab button, shows the stored server address and
#      providers, and its snapshot is kept in build/window/settings.png;
#      then the journey: the settings saved from the page with the fake OpenAI key typed in,
#      three books classified when the enrichment menu offers it (else the log says it was
#      skipped), the first book edited and pushed; snapshots journey*.png, and the fake server
#      is asked whether it now holds the edited title and series;
#   3. WebKit keeps its data under the application folder.
# Start-up to first paint is printed. Run it inside tools/with-session.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
app="$root/build/src/desktop/quillane-plen"
fake_abs="$root/build/tests/quillane-fake-abs"
fake_openai="$root/build/tests/quillane-fake-openai"
out="$root/build/window"
mkdir -p "$out"
[ -x "$app" ] || { echo "window test: $app is not built"; exit 1; }
[ -x "$fake_abs" ] || { echo "window test: $fake_abs is not built"; exit 1; }
[ -x "$fake_openai" ] || { echo "window test: $fake_openai is not built"; exit 1; }
books=250

home="$(mktemp -d)"
fake_pid=""
openai_pid=""
cleanup() {
  if [ -n "$fake_pid" ]; then kill -TERM "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; fi
  if [ -n "$openai_pid" ]; then kill -TERM "$openai_pid" 2>/dev/null || true; wait "$openai_pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"

status=0
env -u DISPLAY -u WAYLAND_DISPLAY "$app" >"$out/no-display.out" 2>"$out/no-display.err" || status=$?
if [ "$status" -ne 101 ] || ! grep -q "cannot open a display" "$out/no-display.err"; then
  echo "window test: without a display the application ended with status $status:"
  cat "$out/no-display.err"
  exit 1
fi

# The fake server prints "BASE_URL TOKEN" once it serves; the settings file points at it.
"$fake_abs" --books "$books" >"$home/fake-abs.out" 2>"$home/fake-abs.err" &
fake_pid=$!
for _ in $(seq 1 100); do
  [ -s "$home/fake-abs.out" ] && break
  sleep 0.1
done
read -r abs_url abs_token <"$home/fake-abs.out" || { echo "window test: the fake server did not start"; cat "$home/fake-abs.err"; exit 1; }
# The fake OpenAI API answers every prompt with one classification.
cat >"$home/replies.json" <<'JSON'
{"default": {"text": "{\"genres\": [\"Mystery\"], \"tags\": [\"coastal\"], \"age_category\": \"Adult\", \"content_rating\": \"PG\", \"age_tags\": [\"age-adult\"]}"}}
JSON
"$fake_openai" --script "$home/replies.json" >"$home/fake-openai.out" 2>"$home/fake-openai.err" &
openai_pid=$!
for _ in $(seq 1 100); do
  [ -s "$home/fake-openai.out" ] && break
  sleep 0.1
done
read -r openai_url openai_key <"$home/fake-openai.out" || { echo "window test: the fake OpenAI did not start"; cat "$home/fake-openai.err"; exit 1; }

mkdir -p "$XDG_DATA_HOME/Quillane"
cat >"$XDG_DATA_HOME/Quillane/config.json" <<JSON
{"abs_base_url": "$abs_url", "abs_api_token": "$abs_token", "abs_library_id": "lib_audiobooks",
 "backup_tags": true, "genre_enforcement": true}
JSON

rm -f "$out"/*.png
status=0
QP_SELFTEST=1 QP_SELFTEST_SHOTS="$out" QP_SELFTEST_BOOKS="$books" QP_SELFTEST_OPENAI_KEY="$openai_key" \
  QUILLANE_OPENAI_URL="$openai_url" \
  timeout 120 xvfb-run -a -s "-screen 0 1600x1000x24" "$app" >"$out/selftest.log" 2>"$out/selftest.err" || status=$?
cat "$out/selftest.log"
if [ "$status" -ne 0 ] || ! grep -q "^SELFTEST PASSED" "$out/selftest.log"; then
  echo "window test: the self-test failed (status $status)"
  tail -n 20 "$out/selftest.err"
  exit 1
fi
for shot in window library settings journeysettings journeyedit journeysaved journeypushed; do
  if [ ! -s "$out/$shot.png" ]; then
    echo "window test: no snapshot $shot.png"
    exit 1
  fi
  size="$(identify -format '%wx%h' "$out/$shot.png" 2>/dev/null || true)"
  if [ -n "$size" ] && [ "$size" != "1400x900" ]; then
    echo "window test: the window is $size in $shot.png, not 1400x900"
    exit 1
  fi
done
# The pushed values are on the fake server now.
listing="$(curl -sf -H "Authorization: Bearer $abs_token" "$abs_url/api/libraries/lib_audiobooks/items?limit=0")" ||
  { echo "window test: the fake server's listing could not be read"; exit 1; }
for want in '"title":"Window Journey Title"' '"seriesName":"Window Saga #4"'; do
  if ! grep -qF "$want" <<<"$listing"; then
    echo "window test: the fake server does not hold $want after the push:"
    grep -o '.\{0,200\}Window Journey Title.\{0,600\}' <<<"$listing" || true
    exit 1
  fi
done
if [ ! -d "$XDG_DATA_HOME/Quillane/webkit/data" ] || [ -e "$XDG_DATA_HOME/webkitgtk" ]; then
  echo "window test: WebKit data is not under the application folder"
  find "$home" -maxdepth 4 -type d
  exit 1
fi
echo "window test: passed ($(grep -o 'first paint [0-9]* ms after start' "$out/selftest.log")); snapshots in $out (window, library, settings, journey*)"
