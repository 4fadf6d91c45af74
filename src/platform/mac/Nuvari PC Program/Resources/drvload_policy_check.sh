#!/bin/bash
# Run with administrator rights on macOS 10.13: is the loopback audio driver's
# kernel extension approved, and does it load?
# Exit status: 0 approved and loaded, 100 no approval yet, 101 approved but
# it does not load.
kext=/Library/Extensions/Soundflower.kext
policy=/var/db/SystemPolicyConfiguration/KextPolicy

bundle_id=$(/usr/bin/defaults read "$kext/Contents/Info" CFBundleIdentifier 2>/dev/null) || exit 101
allowed=$(/usr/bin/sqlite3 "$policy" \
  "SELECT allowed FROM kext_policy WHERE bundle_id = '${bundle_id//\'/\'\'}';" 2>/dev/null)
if [[ "$allowed" != "1" ]]; then
  exit 100
fi
/sbin/kextload "$kext" >/dev/null 2>&1 || exit 101
exit 0
