#!/usr/bin/env bash
# The main job: installs what the build needs, builds the desktop application
# and the simulated device, and runs the application on the simulated Mac with
# the engine serving devices: its main window on the X display when there is
# one, otherwise headless ("-runwithoutui" on Qt's offscreen platform). It runs
# until interrupted (Ctrl-C) or terminated, and then quits cleanly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target nuvari_pc_program device-sim engine-host

program="$build/src/platform/mac/Nuvari_PC_Program/Nuvari PC Program"
device_sim=$build/tools/device-sim/device-sim

# The simulated Mac's user keeps its files under build/run: settings, logs
# ("data/Zelkora/NuvariCore/FENNIMAR-0.log") and the system's own files.
run=$build/run
export XDG_CONFIG_HOME=$run/config XDG_DATA_HOME=$run/data XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$run/runtime}
umask 077
mkdir -p "$XDG_CONFIG_HOME/Zelkora" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"

# Each run's user starts with auto-connect on and a fresh code, kept as an
# earlier version of the application kept it: in the user defaults. The
# application moves the code into the keychain when it starts and removes it
# from the file.
code=$(( $(od -An -N4 -tu4 /dev/urandom) % 900000 + 100000 ))
key=com.zelkora.FennimarContextSetting_
cat >"$XDG_CONFIG_HOME/Zelkora/com.zelkora.NuvariPCProgram.plist" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>${key}use_autoconnect</key><true/>
  <key>${key}autoconnect_code</key><string>$code</string>
</dict>
</plist>
EOF

args=()
if [[ -n "${DISPLAY:-}" ]]; then
  echo "Nuvari PC Program: main window on the X display $DISPLAY"
  # Offscreen after all when the display turns out to be out of reach.
  export QT_QPA_PLATFORM="xcb;offscreen"
else
  echo "Nuvari PC Program: headless (no X display), -runwithoutui"
  export QT_QPA_PLATFORM=offscreen
  args+=(-runwithoutui)
fi
cat <<EOF
Devices connect over Wi-Fi (discovery on UDP 5111, sessions on TCP 5112-5116)
with this run's auto-connect code $code. A simulated device, in a second terminal:

  $device_sim --code=$code probe connect describe confirm srv-info resolution start wait

Ctrl-C here quits the application.
EOF
exec "$program" "${args[@]}"
