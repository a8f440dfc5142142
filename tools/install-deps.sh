#!/usr/bin/env bash
# Installs everything the build and the test suite need, from Debian's packages.
# Idempotent: packages already present are left alone, apt is only asked when
# something is missing.
#   tools/install-deps.sh            build dependencies (x86_64)
#   tools/install-deps.sh --tests    plus the 32-bit ARM target, fuzzing and
#                                    the end-to-end test peers (GStreamer, FFmpeg)
set -euo pipefail

want_tests=0
for a in "$@"; do
  case "$a" in
    --tests) want_tests=1 ;;
    *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
  esac
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

base=(build-essential cmake pkg-config
      libboost-dev libboost-system-dev libboost-filesystem-dev
      libcurl4-openssl-dev libtinyxml-dev libtinyxml2-dev libssl-dev
      libgtest-dev libgmock-dev googletest libbenchmark-dev
      python3 openssl ca-certificates)
tests=(clang libclang-rt-14-dev
       g++-arm-linux-gnueabihf qemu-user-static
       python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-tools
       gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
       gstreamer1.0-plugins-ugly gstreamer1.0-libav glib-networking ffmpeg)
armhf=(libboost-dev:armhf libboost-system-dev:armhf libboost-filesystem-dev:armhf
       libcurl4-openssl-dev:armhf libtinyxml-dev:armhf libtinyxml2-dev:armhf
       libssl-dev:armhf libgtest-dev:armhf libgmock-dev:armhf)

missing() {
  local p out=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      out+=("$p")
    fi
  done
  echo "${out[@]:-}"
}

updated=0
apt_install() {
  [ $# -gt 0 ] || return 0
  if [ $updated -eq 0 ]; then $SUDO apt-get update -qq; updated=1; fi
  $SUDO apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

# shellcheck disable=SC2046
apt_install $(missing "${base[@]}")
if [ $want_tests -eq 1 ]; then
  # shellcheck disable=SC2046
  apt_install $(missing "${tests[@]}")
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $SUDO dpkg --add-architecture armhf
    updated=0
  fi
  # shellcheck disable=SC2046
  apt_install $(missing "${armhf[@]}")
fi
echo "install-deps: ok"
