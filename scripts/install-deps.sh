#!/usr/bin/env bash
# Installs what this project needs on Debian 12, and only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config clang clang-format clang-tidy
  libboost1.81-dev libboost-url1.81-dev libboost-context1.81-dev
  libboost-stacktrace1.81-dev
  libssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libzip-dev libpugixml-dev libre2-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm git fd-find unzip libxml2-utils python3-openpyxl iproute2
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# nodejs may come from outside Debian's packages (a machine image's own build): accept a working node.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
