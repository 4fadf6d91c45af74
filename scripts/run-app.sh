#!/usr/bin/env bash
# Runs the built application on the simulated Mac as the main job does:
#   scripts/run-app.sh BUILD_FOLDER [USER_FOLDER]
# The simulated Mac's user keeps its files under USER_FOLDER (default
# BUILD_FOLDER/run): settings, keychain, logs ("data/Zelkora/NuvariCore/FENNIMAR-0.log")
# and the system's own files. NUVARI_SIM_CONFIG may name a file of the
# simulated Mac's settings (system_version = 10.15, ...). What devices need
# is printed once the application listens for them; Ctrl-C and SIGTERM quit
# the application, and the script ends with its status.
set -euo pipefail
if (( $# < 1 || $# > 2 )); then
  echo "usage: $0 BUILD_FOLDER [USER_FOLDER]" >&2
  echo "runs the application built in BUILD_FOLDER (build, for the main job's) with the simulated Mac's user files under USER_FOLDER (default BUILD_FOLDER/run)" >&2
  exit 2
fi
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
# told so, and devices ask to connect instead. A keychain file that
# sim-keychain finds damaged it moves aside, saying so: the code it held is
# gone, and a new one takes its place, as at a first run, while the settings
# stay as the application stored them.
key=com.zelkora.FennimarContextSetting_
stores=("$XDG_CONFIG_HOME/Zelkora/com.zelkora.NuvariPCProgram.plist"
        "$XDG_DATA_HOME/Zelkora/NuvariCore/config.plist")
keychain_file=$XDG_DATA_HOME/nuvari-sim/login.keychain
new_code() {
  local code=$(( $(od -An -N4 -tu4 /dev/urandom) % 900000 + 100000 ))
  printf '%s' "$code" | "$keychain" set "${key}autoconnect_code"
}
if [[ ! -e ${stores[0]} && ! -e ${stores[1]} ]]; then
  kept=$("$keychain" get "${key}autoconnect_code") || kept=
  [[ -n $kept ]] || new_code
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
elif [[ -e $keychain_file ]]; then
  "$keychain" get "${key}autoconnect_code" >/dev/null || true
  [[ -e $keychain_file ]] || new_code
fi

args=()
if [[ -n "${DISPLAY:-}" ]]; then
  # Offscreen after all when the display turns out to be out of reach.
  export QT_QPA_PLATFORM="xcb;offscreen"
else
  export QT_QPA_PLATFORM=offscreen
  args+=(-runwithoutui)
fi

# The application runs as a child of this script, which passes Ctrl-C and
# SIGTERM on to it and ends with its status. It says on a pipe of its own how
# its start went: once it listens for devices (whether with a window, and with
# which auto-connect code, if any), that another copy runs, or why it did not
# start. Only then is there anything true to tell the user: a device started
# before the application listens finds nobody, and one with a code the
# application does not take is refused.
app= signalled=
forward() {
  signalled=$1
  [[ -z $app ]] || kill -s "$1" "$app" 2>/dev/null || true
}
trap 'forward INT' INT
trap 'forward TERM' TERM
# Both ends are open before the application starts, so that no open waits for
# the other side: the application's end (4) is handed to it, and the script
# reads on 3 until the application has written or ended.
pipe=$(mktemp -d "$XDG_RUNTIME_DIR/run-app.XXXXXX")
mkfifo "$pipe/started"
exec 4<>"$pipe/started" 3<"$pipe/started"
rm -r "$pipe"
# Started in the background, the application would inherit Ctrl-C and
# SIGQUIT ignored, and a Ctrl-C that comes while it starts would be lost.
(trap - INT QUIT; NUVARI_START_REPORT_FD=3 exec "$program" "${args[@]}" 3>&4 4>&-) &
app=$!
exec 4>&-
[[ -z $signalled ]] || forward "$signalled"
started=
read -r -u 3 started || true
exec 3<&-

q() { printf '%q' "$1"; }
code=
if [[ $started == "listening "*" auto-connect "* ]]; then
  code=${started#* auto-connect }
  started=${started%% auto-connect *}
fi
case $started in
listening*)
  if [[ $started == "listening window" ]]; then
    echo "Nuvari PC Program: main window on the X display $DISPLAY"
  elif [[ -n "${DISPLAY:-}" ]]; then
    echo "Nuvari PC Program: the X display $DISPLAY cannot be reached; headless, with no window"
  else
    echo "Nuvari PC Program: headless (no X display), -runwithoutui"
  fi
  # Quoted for the shell: the user may have chosen a code of any characters.
  if [[ -n $code ]]; then
    cat <<TEXT
Devices connect over Wi-Fi (discovery on UDP 5111, sessions on TCP 5112-5116)
with the auto-connect code $code. A simulated device, in a second terminal:

  $(q "$device_sim") $(q "--code=$code") probe connect describe confirm srv-info resolution start wait

TEXT
  elif [[ $started == "listening window" ]]; then
    cat <<TEXT
Auto-connect is off (the options page turns it on again with a code). Devices
connect over Wi-Fi (discovery on UDP 5111, sessions on TCP 5112-5116) once the
user accepts them in the application's connect popup. A simulated device, in a
second terminal:

  $(q "$device_sim") probe connect describe confirm-ask srv-info resolution start wait

TEXT
  else
    # The first start's settings, made again, are what turns it on.
    cat <<TEXT
Auto-connect is off, and headless no device can be accepted: the connect popup
that asks the user needs the main window. Auto-connect comes on again at a
start with no settings (every other setting back at its default too): quit
here, then

  rm -f $(q "${stores[0]}") $(q "${stores[1]}")

and start again.

TEXT
  fi
  echo "Ctrl-C here quits the application."
  ;;
"another copy runs")
  echo "Nuvari PC Program runs already for this user: that copy was asked to bring its main window forward, and this start ends."
  ;;
"not started: "*)
  echo "Nuvari PC Program did not start: ${started#not started: }."
  ;;
esac

# A trap's forwarding ends a wait early; the next one gives the status.
status=0
while :; do
  signalled=
  wait "$app" || status=$?
  [[ -n $signalled ]] || break
  status=0
done
if [[ -z $started ]]; then
  echo "Nuvari PC Program ended before it listened for devices (status $status)."
fi
exit "$status"
