#!/usr/bin/env bash
# Installs the Debian packages the build (and, with --test, the test peers) needs.
# Only what is missing is installed; the package index is refreshed once, and
# only when something has to be installed.
set -euo pipefail

build_packages=(
  cmake ninja-build pkg-config g++ clang libclang-rt-14-dev
  libboost-dev libyuv-dev libavcodec-dev libavutil-dev
  libxml2-dev libplist-dev libexpat1-dev libminizip-dev zlib1g-dev
  libssl-dev libnice-dev qt6-base-dev libcurl4-openssl-dev libsecret-1-dev
  libavahi-compat-libdnssd-dev libudev-dev libpng-dev libx11-dev fonts-wqy-zenhei
  googletest libgtest-dev libgmock-dev libbenchmark-dev
)
test_packages=(
  ffmpeg adb usbmuxd prosody avahi-daemon avahi-utils edid-decode
  libplist-utils xvfb python3 python3-cryptography dbus gnome-keyring openssl iproute2
)

wanted=("${build_packages[@]}")
if [[ "${1:-}" == "--test" ]]; then
  wanted+=("${test_packages[@]}")
fi

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if (( ${#missing[@]} )); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
