#!/usr/bin/env bash
# What the README's blocks write by name lies in the build folder or outside
# the repository, so that the blocks, pasted in order, leave the repository as
# it was: the files its shell blocks redirect to, and the pictures device-sim
# keeps wherever the README names one.
set -euo pipefail
readme=$1
blocks=$(awk '/^```sh/ { inside = 1; next } /^```/ { inside = 0 } inside' "$readme")
# A redirection's target: not a descriptor (2>&1, >&2), up to the end of the word.
written=$(grep -oE "(^|[^0-9&<>])>>?[[:space:]]*[^[:space:]&|;)'\"]+" <<<"$blocks" | sed -E 's/^[^>]*>>?[[:space:]]*//' || true)
pictures=$(grep -oE -- '--frame-png=[^[:space:]`]+' "$readme" | sed 's/^--frame-png=//' || true)
bad=0
while IFS= read -r file; do
  case $file in
  '' | /dev/null | /* | '$'* | '"$'* | build/*) ;;
  *) echo "the README writes $file in the repository's own folders"; bad=1 ;;
  esac
done <<<"$written"$'\n'"$pictures"
exit "$bad"
