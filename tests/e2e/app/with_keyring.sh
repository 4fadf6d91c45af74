#!/usr/bin/env bash
# Runs a program with a secret service beside it: a private session bus with
# gnome-keyring's secret service on it, whose keyring lives in
# $XDG_DATA_HOME/keyrings and is unlocked with a test password, so a later run
# in the same folders finds what an earlier run stored.
set -euo pipefail
exec dbus-run-session -- bash -c '
  eval "$(printf test | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
  exec "$@"' keyring "$@"
