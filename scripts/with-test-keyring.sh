#!/bin/sh
# Runs a command against a private Secret Service: its own D-Bus session bus, a
# throwaway home with its own XDG folders, and an unlocked login keyring.
# The keyring's password is exported as VANTOR_TEST_KEYRING_PASSWORD so that a
# test which locks the keyring can unlock it again.
#   scripts/with-test-keyring.sh command [argument...]
set -eu

if [ "$#" -eq 0 ]; then
  echo "usage: $0 command [argument...]" >&2
  exit 2
fi

if [ -z "${VANTOR_TEST_KEYRING_ROOT:-}" ]; then
  root=$(mktemp -d "${TMPDIR:-/tmp}/vantor-keyring-XXXXXX")
  trap 'rm -rf "$root"' EXIT
  trap 'exit 130' INT TERM
  status=0
  VANTOR_TEST_KEYRING_ROOT=$root dbus-run-session -- sh "$0" "$@" || status=$?
  exit "$status"
fi

# Inside the private bus.
root=$VANTOR_TEST_KEYRING_ROOT
unset VANTOR_TEST_KEYRING_ROOT
export HOME="$root/home"
export XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config"
export XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

export VANTOR_TEST_KEYRING_PASSWORD=vantor-test-keyring
# The daemon unlocks (creating on first use) the login keyring with the password
# read from stdin, then prints NAME=value lines to export.
# Its own messages go to a file: a daemon left holding the caller's output would keep
# a test runner waiting for the end of it.
env_lines=$(printf '%s' "$VANTOR_TEST_KEYRING_PASSWORD" |
  gnome-keyring-daemon --unlock --components=secrets 2>>"$root/keyring.log")
while IFS= read -r line; do
  case $line in
    *=*) export "$line" ;;
  esac
done <<LINES
$env_lines
LINES

# A keyring daemon can outlive the bus, holding the caller's output open (one the
# bus starts on demand inherits the bus's): end every one started on this bus.
stop_keyring() {
  for proc in /proc/[0-9]*; do
    [ "$(cat "$proc/comm" 2>/dev/null)" = gnome-keyring-d ] || continue
    if tr '\0' '\n' <"$proc/environ" 2>/dev/null | grep -qxF "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"; then
      kill "${proc#/proc/}" 2>/dev/null || true
    fi
  done
}
status=0
"$@" || status=$?
stop_keyring
exit "$status"
