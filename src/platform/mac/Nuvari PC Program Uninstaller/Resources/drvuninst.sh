#!/bin/bash
# Removes Nuvari PC Program and its virtual display driver; run with
# administrator rights.
#   bash drvuninst.sh APPLICATION DRIVER
# APPLICATION: the installed "Nuvari PC Program.app"; DRIVER: the installed
# "zkvdisp.kext". Nothing else is removed.
set -eu

if [ "$#" -ne 2 ]; then
  echo "usage: drvuninst.sh APPLICATION DRIVER" >&2
  exit 2
fi
application=$1
driver=$2

# A path from outside must be absolute, without "..", and name what we own.
owned_path() {
  case "$1" in
    /*) ;;
    *) return 1 ;;
  esac
  case "/$1/" in
    */../*|*/./*) return 1 ;;
  esac
  [ "${1##*/}" = "$2" ]
}

if ! owned_path "$application" "Nuvari PC Program.app"; then
  echo "drvuninst.sh: not the application: $application" >&2
  exit 2
fi
if ! owned_path "$driver" "zkvdisp.kext"; then
  echo "drvuninst.sh: not the driver: $driver" >&2
  exit 2
fi

# The system's own unloader where there is one. A driver in use stays loaded
# until the next restart, which is why older systems restart afterwards; the
# simulated Mac loads the driver from its files, so removing them unloads it.
if [ -d "$driver" ] && [ -x /sbin/kextunload ]; then
  /sbin/kextunload "$driver" || echo "drvuninst.sh: the driver stays loaded until the next restart" >&2
fi
rm -rf -- "$driver" "$application"
if [ -e "$driver" ] || [ -e "$application" ]; then
  echo "drvuninst.sh: could not remove everything" >&2
  exit 1
fi
