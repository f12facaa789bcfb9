#!/usr/bin/env bash
# Installs what Zentrelix needs to build, run and test on Debian 12.
# Idempotent: packages already present are left alone and apt is only
# consulted when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build mold pkg-config nlohmann-json3-dev libasio-dev
  qt6-base-dev libgl-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang clang-format libclang-rt-14-dev
  dante-server microsocks tinyproxy nginx-light libpam-pwdfile
  libmaxminddb-dev libmaxmind-db-writer-perl
  curl libcurl4-openssl-dev wget
  libssl-dev openssl ca-certificates zlib1g-dev
  fonts-wine fonts-dejavu-extra
  dpkg-dev file lintian desktop-file-utils appstream
  vde-switch vde-wirefilter
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The proxy and web servers are started by the tests on loopback ports;
# the packages' own system services are not wanted.
for svc in danted tinyproxy nginx; do
  if command -v systemctl >/dev/null 2>&1; then $sudo systemctl disable --now "$svc" >/dev/null 2>&1 || true; fi
  $sudo service "$svc" stop >/dev/null 2>&1 || true
done
