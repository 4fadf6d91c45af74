#!/usr/bin/env bash
# run_with_keyring.sh WORK: the wrapper leaves nothing behind in its
# temporary folder, its keyring daemon has ended when it returns, and the
# wrapped program's exit status is its own.
set -euo pipefail
wrapper=$(dirname "$0")/run_with_keyring.sh
work=$1
rm -rf "$work" && mkdir -p "$work/tmp"

status=0
TMPDIR=$work/tmp "$wrapper" bash -c '
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets >"$1"
  exit 7' check "$work/daemon" || status=$?

failed=0
if [[ $status != 7 ]]; then
  echo "the wrapped program ended with 7, the wrapper with $status"
  failed=1
fi
if [[ -n $(ls -A "$work/tmp") ]]; then
  echo "left behind:"; ls -lAR "$work/tmp"
  failed=1
fi
daemon=$(sed -n 's/^(uint32 \([0-9]*\),)$/\1/p' "$work/daemon")
if [[ -z $daemon ]]; then
  echo "no keyring daemon on the bus"
  failed=1
elif kill -0 "$daemon" 2>/dev/null; then
  echo "the keyring daemon (process $daemon) still runs: $(ps -o stat=,args= -p "$daemon")"
  failed=1
fi
rm -rf "$work"
exit "$failed"
