#!/usr/bin/env bash
# Runs the built application on the simulated Mac as the main job does:
#   scripts/run-app.sh BUILD_FOLDER [USER_FOLDER]
# The simulated Mac's user keeps its files under USER_FOLDER (default
# BUILD_FOLDER/run): settings, keychain, logs ("data/Zelkora/NuvariCore/FENNIMAR-0.log")
# and the system's own files. NUVARI_SIM_CONFIG may name a file of the
# simulated Mac's settings (system_version = 10.15, ...).
set -euo pipefail
build=$(cd "$1" && pwd)
run=${2:-$build/run}
program="$build/src/platform/mac/Nuvari_PC_Program/Nuvari PC Program"
device_sim=$build/tools/device-sim/device-sim
keychain=$build/tools/sim-keychain/sim-keychain

export XDG_CONFIG_HOME=$run/config XDG_DATA_HOME=$run/data XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$run/runtime}
umask 077
mkdir -p "$XDG_CONFIG_HOME/Zelkora" "$XDG_DATA_HOME/Zelkora/NuvariCore" "$XDG_RUNTIME_DIR"

# The user's auto-connect code lives in the keychain (the desktop's secret
# service, or the simulated Mac's keychain file) and stays from one run to the
# next. The first run, with no settings yet, gives the user a code and turns
# auto-connect on in both settings stores (the user defaults below macOS 10.14,
# "config.plist" from 10.14), so the code works on whichever version the
# simulated Mac runs. Later runs leave the settings to the application: a user
# who turned auto-connect off on the options page (which drops the code) is
# told so, and devices ask to connect instead.
key=com.zelkora.FennimarContextSetting_
stores=("$XDG_CONFIG_HOME/Zelkora/com.zelkora.NuvariPCProgram.plist"
        "$XDG_DATA_HOME/Zelkora/NuvariCore/config.plist")
code=$("$keychain" get "${key}autoconnect_code") || code=
if [[ ! -e ${stores[0]} && ! -e ${stores[1]} ]]; then
  if [[ -z $code ]]; then
    code=$(( $(od -An -N4 -tu4 /dev/urandom) % 900000 + 100000 ))
    printf '%s' "$code" | "$keychain" set "${key}autoconnect_code"
  fi
  for settings in "${stores[@]}"; do
    cat >"$settings" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>${key}use_autoconnect</key><true/>
</dict>
</plist>
PLIST
  done
fi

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
# Quoted for the shell: the user may have chosen a code of any characters.
if [[ -n $code ]]; then
  cat <<TEXT
Devices connect over Wi-Fi (discovery on UDP 5111, sessions on TCP 5112-5116)
with the auto-connect code $code. A simulated device, in a second terminal:

  $(printf '%q' "$device_sim") $(printf '%q' "--code=$code") probe connect describe confirm srv-info resolution start wait

Ctrl-C here quits the application.
TEXT
else
  cat <<TEXT
Auto-connect is off (the options page turns it on again with a code). Devices
connect over Wi-Fi (discovery on UDP 5111, sessions on TCP 5112-5116) once the
user accepts them in the application's connect popup. A simulated device, in a
second terminal:

  $(printf '%q' "$device_sim") probe connect describe confirm-ask srv-info resolution start wait

Ctrl-C here quits the application.
TEXT
fi
exec "$program" "${args[@]}"
