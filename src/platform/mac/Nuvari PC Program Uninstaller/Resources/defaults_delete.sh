#!/bin/bash
# Removes the user's settings and secrets of Nuvari PC Program; run as the user.
#   bash defaults_delete.sh KEYCHAIN_TOOL DEFAULTS_FILE SUPPORT_FOLDER
# KEYCHAIN_TOOL: the system's keychain tool ("delete NAME" removes an item);
# DEFAULTS_FILE: the application's user-defaults file; SUPPORT_FOLDER: the
# user's Application Support folder, which holds "Zelkora/NuvariCore/config.plist".
# Only those two files and the application's two keychain items are touched.
set -eu

if [ "$#" -ne 3 ]; then
  echo "usage: defaults_delete.sh KEYCHAIN_TOOL DEFAULTS_FILE SUPPORT_FOLDER" >&2
  exit 2
fi
keychain_tool=$1
defaults_file=$2
support=$3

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

if ! owned_path "$defaults_file" "com.zelkora.NuvariPCProgram.plist"; then
  echo "defaults_delete.sh: not the application's defaults file: $defaults_file" >&2
  exit 2
fi
# An empty folder, or the root, would put the settings' path under the root.
case "$support" in
  /*[!/]*) ;;
  *)
    echo "defaults_delete.sh: not an Application Support folder: $support" >&2
    exit 2
    ;;
esac
if ! owned_path "$support/Zelkora" "Zelkora"; then
  echo "defaults_delete.sh: not an Application Support folder: $support" >&2
  exit 2
fi

status=0
for item in com.zelkora.FennimarContextSetting_autoconnect_code \
            com.zelkora.FennimarContextSetting_use_google_auth_state; do
  if ! "$keychain_tool" delete "$item"; then
    echo "defaults_delete.sh: the keychain kept $item" >&2
    status=1
  fi
done
rm -f -- "$defaults_file" "$support/Zelkora/NuvariCore/config.plist"
exit "$status"
