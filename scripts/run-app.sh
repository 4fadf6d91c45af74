#!/usr/bin/env bash
# Runs the built application on the simulated Mac as the main job does:
#   scripts/run-app.sh BUILD_FOLDER [USER_FOLDER]
# The simulated Mac's user keeps its files under USER_FOLDER (default
# BUILD_FOLDER/run): settings, keychain, logs ("data/Zelkora/NuvariCore/FENNIMAR-0.log")
# and the system's own files. NUVARI_SIM_CONFIG may name a file of the
# simulated Mac's settings (system_version = 10.15, ...). What devices need
# is printed once the application listens for them; Ctrl-C, SIGTERM and the
# terminal's closing (SIGHUP) quit the application, and the script ends with
# its status. A start that never comes to listen is a failure.
set -euo pipefail
# Ctrl-C, SIGTERM and SIGHUP count from the first moment. Until the
# application runs the script takes note and ends once the step in hand is
# done; once it runs they are passed on to it. The start pipe, whose name the
# EXIT trap knows before it exists, goes with the script however it ends.
app= signalled= woke= fifo=
# The signals the job takes, each with the status of a job that it ended:
# 128 and the signal's number.
declare -A ended_by=([INT]=130 [TERM]=143 [HUP]=129)
forward() {
  signalled=$1 woke=1
  [[ -z $app ]] || kill -s "$1" "$app" 2>/dev/null || true
}
for signal in "${!ended_by[@]}"; do
  trap "forward $signal" "$signal"
done
trap '[[ -z $fifo ]] || rm -f -- "$fifo"' EXIT
end_if_signalled() {
  [[ -z $signalled ]] || exit "${ended_by[$signalled]}"
}
# Each program before the application runs in the background, where Ctrl-C
# leaves it to finish its step, as does a closing terminal's SIGHUP to the
# whole job, and is waited for with wait, which a signal ends at once with the
# trap run. Waiting for a program in the foreground, bash may take a Ctrl-C
# late or lose it, and the application would start after it. Each is a plain
# command that env sets up, never a subshell of bash's own (a parenthesised
# list, or a process or command substitution): a signal that came as bash
# made one now and then ended the job with a syntax error in the trap.
# Waits until program $1 has ended and sets status (the caller's) to its
# exit status: a trap's forwarding ends a wait early, and the next one gives it.
wait_for() {
  while :; do
    woke= status=0
    wait "$1" || status=$?
    [[ -n $woke ]] || break
  done
}
wait_step() {
  local status signal
  wait_for "$!"
  # A signal to the whole job that came as bash started the step reached
  # the step before it was set to ignore it, and the step ended of it; bash,
  # which then takes the step to have handled it, runs no trap of its own.
  if [[ -z $signalled ]]; then
    for signal in "${!ended_by[@]}"; do
      (( status != ended_by[$signal] )) || signalled=$signal
    done
  fi
  end_if_signalled
  return "$status"
}
step() {
  env --ignore-signal=HUP "$@" &
  wait_step
}

usage() {
  echo "usage: $0 BUILD_FOLDER [USER_FOLDER]"
  echo "runs the application built in BUILD_FOLDER (build, for the main job's) with the simulated Mac's user files under USER_FOLDER (default BUILD_FOLDER/run)"
}
if [[ ${1-} == --help ]]; then
  usage
  exit 0
fi
if (( $# < 1 || $# > 2 )); then
  usage >&2
  exit 2
fi
# The programs the job runs, in the build folder.
program="src/platform/mac/Nuvari_PC_Program/Nuvari PC Program"
device_sim=tools/device-sim/device-sim
keychain_tool=tools/sim-keychain/sim-keychain
if ! CDPATH= cd -- "$1" 2>/dev/null || [[ ! -x $program || ! -x $device_sim || ! -x $keychain_tool ]]; then
  echo "$0: $1 holds no built application (scripts/run.sh builds one in build)" >&2
  exit 1
fi
build=$PWD
cd -- "$OLDPWD"
program=$build/$program device_sim=$build/$device_sim keychain=$build/$keychain_tool
# What the simulated Mac's settings file holds that it cannot apply, the
# application names, once: the steps before it say nothing of it.
export NUVARI_SIM_CONFIG_QUIET=1
# The programs take no relative XDG folder, as the XDG rules have it, and
# would put the user's files under the home folder instead.
run=${2:-$build/run}
[[ $run == /* ]] || run=$PWD/$run
runtime=${XDG_RUNTIME_DIR-}
[[ $runtime == /* ]] || runtime=$run/runtime

export XDG_CONFIG_HOME=$run/config XDG_DATA_HOME=$run/data XDG_RUNTIME_DIR=$runtime
umask 077
step mkdir -p "$XDG_CONFIG_HOME/Zelkora" "$XDG_DATA_HOME/Zelkora/NuvariCore" "$XDG_RUNTIME_DIR"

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
# Its input on the program itself: a program started in the background
# reads nothing but what it is given there.
new_code() {
  env --ignore-signal=HUP "$keychain" set "${key}autoconnect_code" <<<$(( SRANDOM % 900000 + 100000 )) &
  wait_step
}
# Whether the keychain keeps a code that is not empty; the code itself stays
# in the step.
code_kept() {
  step sh -c 'code=$("$0" get "$1") && [ -n "$code" ]' "$keychain" "${key}autoconnect_code"
}
# An interrupted first start leaves both settings whole, with the code kept,
# or neither: the shell's own commands write them, once the code is kept.
if [[ ! -e ${stores[0]} && ! -e ${stores[1]} ]]; then
  code_kept || new_code
  for settings in "${stores[@]}"; do
    printf '%s\n' '<?xml version="1.0" encoding="UTF-8"?>' \
      '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">' \
      '<plist version="1.0">' '<dict>' "  <key>${key}use_autoconnect</key><true/>" '</dict>' '</plist>' >"$settings"
  done
elif [[ -e $keychain_file ]]; then
  step "$keychain" get "${key}autoconnect_code" >/dev/null || true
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

# The application runs as a child of this script, which passes Ctrl-C,
# SIGTERM and SIGHUP on to it and ends with its status. It says on a pipe of
# its own how its start went: once it listens for devices (whether with a
# window, and with which auto-connect code, if any), that another copy runs,
# or why it did not start. Only then is there anything true to tell the user: a device started
# before the application listens finds nobody, and one with a code the
# application does not take is refused.
# Both ends are open before the application starts, so that no open waits for
# the other side: the application's end (4) is handed to it, and the script
# reads on 3 until the application has written and closed it, or ended. The
# pipe's name in the user's runtime folder is this script's own.
fifo=$XDG_RUNTIME_DIR/run-app.$$
# One of that name was left by a job of the same number that was killed.
step rm -f -- "$fifo"
step mkfifo -m 600 -- "$fifo"
exec 4<>"$fifo" 3<"$fifo"
step rm -f -- "$fifo"
fifo=
end_if_signalled
# Started in the background, the application would inherit Ctrl-C and
# SIGQUIT ignored, and a Ctrl-C that comes while it starts would be lost.
# How it ended the job says in words of its own: bash would tell of an end by
# a signal the job takes no note of (SIGKILL, a crash) with a line of its own
# on the job's standard error whenever it finds the application gone, so the
# job keeps that for the application alone.
exec 5>&2 2>/dev/null
env -u NUVARI_SIM_CONFIG_QUIET --default-signal=INT,QUIT NUVARI_START_REPORT_FD=3 "$program" "${args[@]}" 3>&4 4>&- 2>&5 5>&- &
app=$!
exec 5>&-
exec 4>&-
# Read to its end, so that the code keeps whatever characters it has.
report=
IFS= read -r -d '' -u 3 report || true
exec 3<&-
started=${report%$'\n'}
# A signal that came as the application was started, before the
# background start had set Ctrl-C back or before the application took the
# signals, was lost there; it has them now, or has ended, and is told again.
[[ -z $signalled ]] || forward "$signalled"

# Of a start that is ending, the job tells only that the application ended.
# Only the shell's own commands from here on: a Ctrl-C ends no program that
# prints half of what is said. A terminal that has closed takes nothing, and
# the job ends as it would have.
say() { printf '%s\n' "$@" || true; }
code=
if [[ $started == "listening "*" auto-connect "* ]]; then
  code=${started#* auto-connect }
  started=${started%% auto-connect *}
fi
if [[ -z $signalled ]]; then
  case $started in
  listening*)
    if [[ $started == "listening window" ]]; then
      say "Nuvari PC Program: main window on the X display $DISPLAY"
    elif [[ -n "${DISPLAY:-}" ]]; then
      say "Nuvari PC Program: the X display $DISPLAY cannot be reached; headless, with no window"
    else
      say "Nuvari PC Program: headless (no X display), -runwithoutui"
    fi
    # Quoted for the shell: the user may have chosen a code of any characters.
    if [[ -n $code ]]; then
      printf -v device '%q %q' "$device_sim" "--code=$code"
      say "Devices connect over Wi-Fi (discovery on UDP 5111, sessions on TCP 5112-5116)" \
        "with the auto-connect code $code. A simulated device, in a second terminal:" \
        "" "  $device probe connect describe confirm srv-info resolution start wait" ""
    elif [[ $started == "listening window" ]]; then
      printf -v device '%q' "$device_sim"
      say "Auto-connect is off (the options page turns it on again with a code). Devices" \
        "connect over Wi-Fi (discovery on UDP 5111, sessions on TCP 5112-5116) once the" \
        "user accepts them in the application's connect popup. A simulated device, in a" \
        "second terminal:" \
        "" "  $device probe connect describe confirm-ask srv-info resolution start wait" ""
    else
      # The first start's settings, made again, are what turns it on.
      printf -v removal '%q %q' "${stores[0]}" "${stores[1]}"
      say "Auto-connect is off, and headless no device can be accepted: the connect popup" \
        "that asks the user needs the main window. Auto-connect comes on again at a" \
        "start with no settings (every other setting back at its default too): quit" \
        "here, then" \
        "" "  rm -f $removal" "" "and start again." ""
    fi
    say "Ctrl-C here quits the application."
    ;;
  "another copy runs")
    say "Nuvari PC Program runs already for this user, and this start ends; a copy on an X display brings its main window forward."
    ;;
  "not started: "*)
    say "Nuvari PC Program did not start: ${started#not started: }."
    ;;
  esac
fi

wait_for "$app"
# What is left is the job's last word, which no signal cuts short.
trap '' "${!ended_by[@]}"
how="status $status"
if (( status > 128 )) && name=$(kill -l "$status" 2>/dev/null); then
  how="signal SIG$name"
fi
case $started in
"")
  say "Nuvari PC Program ended before it listened for devices ($how)."
  # A start that never came to serve has failed, or was ended.
  if (( status == 0 )); then
    end_if_signalled
    status=1
  fi
  ;;
listening*)
  # A quit is the user's or the system's; any other end is told.
  if (( status != 0 )); then
    say "Nuvari PC Program ended unexpectedly ($how)."
  fi
  ;;
esac
exit "$status"
