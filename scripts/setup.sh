#!/usr/bin/env bash
# Installs the Debian packages the build needs, asking apt only when one is missing.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config zlib1g-dev libdeflate-dev libicu-dev libjpeg-dev
          libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev
          qt6-base-dev qt6-webengine-dev fonts-noto-core xvfb xauth)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
