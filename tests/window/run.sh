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
#   3. WebKit keeps its data under the application folder.
# Start-up to first paint is printed. Run it inside tools/with-session.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
app="$root/build/src/desktop/quillane-plen"
fake_abs="$root/build/tests/quillane-fake-abs"
out="$root/build/window"
mkdir -p "$out"
[ -x "$app" ] || { echo "window test: $app is not built"; exit 1; }
[ -x "$fake_abs" ] || { echo "window test: $fake_abs is not built"; exit 1; }
books=250

home="$(mktemp -d)"
fake_pid=""
cleanup() {
  if [ -n "$fake_pid" ]; then kill -TERM "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; fi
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
mkdir -p "$XDG_DATA_HOME/Quillane"
cat >"$XDG_DATA_HOME/Quillane/config.json" <<JSON
{"abs_base_url": "$abs_url", "abs_api_token": "$abs_token", "abs_library_id": "lib_audiobooks",
 "backup_tags": true, "genre_enforcement": true}
JSON

rm -f "$out/window.png" "$out/library.png" "$out/settings.png"
status=0
QP_SELFTEST=1 QP_SELFTEST_SHOTS="$out" QP_SELFTEST_BOOKS="$books" \
  timeout 120 xvfb-run -a -s "-screen 0 1600x1000x24" "$app" >"$out/selftest.log" 2>"$out/selftest.err" || status=$?
cat "$out/selftest.log"
if [ "$status" -ne 0 ] || ! grep -q "^SELFTEST PASSED" "$out/selftest.log"; then
  echo "window test: the self-test failed (status $status)"
  tail -n 20 "$out/selftest.err"
  exit 1
fi
for shot in window library settings; do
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
if [ ! -d "$XDG_DATA_HOME/Quillane/webkit/data" ] || [ -e "$XDG_DATA_HOME/webkitgtk" ]; then
  echo "window test: WebKit data is not under the application folder"
  find "$home" -maxdepth 4 -type d
  exit 1
fi
echo "window test: passed ($(grep -o 'first paint [0-9]* ms after start' "$out/selftest.log")); snapshots $out/window.png, $out/library.png, $out/settings.png"
