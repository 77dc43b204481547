#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring (the Secret
# Service), so tests of the credential store never touch the user's real keyring.
# Usage: tools/with-session.sh COMMAND [ARGS...]
set -euo pipefail
if [ -z "${QP_IN_SESSION:-}" ]; then
  export QP_IN_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi

# The unique bus name of whoever owns the Secret Service name, or nothing. Asks the bus itself,
# so it never starts a daemon by activation.
secrets_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets 2>/dev/null |
    sed -n 's/^ *string "\(:[0-9.]*\)"$/\1/p'
}

# Starts an unlocked keyring and waits until it owns the Secret Service name and answers for its
# default (login) collection. A client that came first would make D-Bus start a second, locked
# keyring (in the real HOME) with no collection to store into. The daemon is asked by its unique
# name, which never activates anything; a daemon that dies while starting (it happens under
# load) makes this fail, and the caller starts a fresh one.
start_keyring() {
  local keyring_home owner=""
  keyring_home="$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)"
  # Its own HOME and runtime folder, so it never takes over a real keyring's files or socket.
  eval "$(printf 'quillane-test' | HOME="$keyring_home" XDG_RUNTIME_DIR="$keyring_home" \
    gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
  export GNOME_KEYRING_CONTROL
  for _ in $(seq 1 200); do
    owner="$(secrets_owner)"
    [ -n "$owner" ] && break
    sleep 0.05
  done
  [ -n "$owner" ] || return 1
  for _ in $(seq 1 200); do
    if dbus-send --session --print-reply --dest="$owner" /org/freedesktop/secrets/aliases/default \
         org.freedesktop.DBus.Properties.Get \
         string:org.freedesktop.Secret.Collection string:Label >/dev/null 2>&1; then
      # Still the same daemon, and it still owns the name.
      [ "$(secrets_owner)" = "$owner" ] && return 0
      return 1
    fi
    [ "$(secrets_owner)" = "$owner" ] || return 1
    sleep 0.05
  done
  return 1
}

started=""
for _ in 1 2 3; do
  if start_keyring; then
    started=1
    break
  fi
done
if [ -z "$started" ]; then
  echo "with-session.sh: the test keyring did not start" >&2
  exit 1
fi
exec "$@"
