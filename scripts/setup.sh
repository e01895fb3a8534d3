#!/usr/bin/env bash
# Installs the Debian packages that building and testing the kit need. Idempotent: only
# missing packages are installed, and the package lists are refreshed only then.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libasio-dev libcli11-dev
  libcurl4-openssl-dev libssl-dev libminizip-dev zlib1g-dev libcpp-httplib-dev
  libcairo2-dev libsoxr-dev libedf-dev
  fonts-dejavu-core fonts-wqy-microhei poppler-utils
  clang libclang-rt-14-dev lld
  locales
  libsdbus-c++-dev dbus-daemon python3-dbusmock
  python3-dev pybind11-dev python3-numpy python3-pandas python3-pytest python3-distributed python3-scipy
  libboost-dev chromium chromium-driver python3-selenium
)

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# A locale with a decimal comma, for the test that the kit's number texts ignore the host's locale.
if ! locale -a 2>/dev/null | grep -qiE '^de_DE\.utf-?8$'; then
  "${sudo_cmd[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8 ||
    echo "setup: could not generate de_DE.UTF-8; the locale test will be skipped"
fi
