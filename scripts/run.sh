#!/usr/bin/env bash
# The main job: installs what the build needs, builds the desktop application
# and the simulated device, and runs the application on the simulated Mac with
# the engine serving devices (scripts/run-app.sh): its main window on the X
# display when there is one, otherwise headless ("-runwithoutui" on Qt's
# offscreen platform). It runs until interrupted (Ctrl-C) or terminated, and
# then quits cleanly.
set -euo pipefail
usage() {
  echo "usage: $0"
  echo "installs what the build needs, builds the application and its tools in build, and runs the application on the simulated Mac (scripts/run-app.sh build) until Ctrl-C"
}
if [[ ${1-} == --help && $# == 1 ]]; then
  usage
  exit 0
fi
if (( $# )); then
  usage >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target nuvari_pc_program device-sim engine-host sim-keychain sim-usb \
  nuvari_pc_program_uninstaller
exec "$root/scripts/run-app.sh" "$build"
