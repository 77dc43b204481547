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
exec "$@"
