#!/usr/bin/env bash
# Runs a program with a secret service beside it: a private session bus with
# gnome-keyring's secret service on it, whose keyring lives in
# $XDG_DATA_HOME/keyrings and is unlocked with a test password, so a later run
# in the same folders finds what an earlier run stored. KEYRING_PASSWORD
# names another password (an empty one makes no login keyring), and
# KEYRING_LOCKED=1 starts the service without unlocking a keyring made earlier.
set -euo pipefail
exec dbus-run-session -- bash -c '
  if [[ ${KEYRING_LOCKED-} == 1 ]]; then
    eval "$(gnome-keyring-daemon --start --components=secrets)" >/dev/null
  else
    eval "$(printf %s "${KEYRING_PASSWORD-test}" | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
  fi
  gdbus wait --session --timeout 10 org.freedesktop.secrets
  exec "$@"' keyring "$@"
