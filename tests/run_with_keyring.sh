#!/usr/bin/env bash
# Runs a test program against a real secret service: a private session bus
# with gnome-keyring's secret service on it, its keyring unlocked, in a home
# folder of its own that is removed afterwards.
set -euo pipefail
home=$(mktemp -d "${TMPDIR:-/tmp}/nuvari-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export NUVARI_KEYRING_TEST=1
exec timeout 120 dbus-run-session -- bash -c '
  eval "$(printf test | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
  exec "$@"' keyring "$@"
