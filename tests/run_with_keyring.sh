#!/usr/bin/env bash
# Runs a test program against a real secret service: a private session bus
# with gnome-keyring's secret service on it, its keyring unlocked, in a home
# folder of its own that is removed afterwards. Ends with the program's status.
set -euo pipefail
home=$(mktemp -d "${TMPDIR:-/tmp}/nuvari-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export NUVARI_KEYRING_TEST=1
# Not exec'd: the folder goes only once the program, the keyring daemon and
# the bus have ended. The daemon runs in the foreground as a child of the
# bus's shell, which stops it and waits for it; the program starts once the
# daemon holds its name on the bus.
status=0
timeout 120 dbus-run-session -- bash -c '
  printf test | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
  keyring=$!
  trap "kill $keyring 2>/dev/null; wait $keyring" EXIT
  gdbus wait --session --timeout 10 org.freedesktop.secrets || {
    echo "run_with_keyring: no secret service came on the bus" >&2
    exit 1
  }
  "$@"' keyring "$@" || status=$?
exit "$status"
