#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring (the Secret
# Service), so tests of the credential store never touch the user's real keyring.
# Usage: tools/with-session.sh COMMAND [ARGS...]
set -euo pipefail
if [ -z "${QP_IN_SESSION:-}" ]; then
  export QP_IN_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi
# The keyring keeps its files in a throwaway folder, never in the caller's HOME.
keyring_home="$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)"
eval "$(printf 'quillane-test' | HOME="$keyring_home" gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
export GNOME_KEYRING_CONTROL
# Wait until the daemon owns the Secret Service name; a client that came first would make
# D-Bus start a second, locked keyring.
for _ in $(seq 1 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    break
  fi
  sleep 0.05
done
exec "$@"
