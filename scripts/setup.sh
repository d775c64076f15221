#!/usr/bin/env bash
# Installs every build, test and benchmark dependency from Debian packages.
# Idempotent and non-interactive; run as root on Debian 12.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
APT_OPTS=(-y -q -o DPkg::Lock::Timeout=600 --no-install-recommends)

PKGS=(
  build-essential cmake ninja-build ccache pkg-config git python3 clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev
  libssl-dev libcurl4-openssl-dev libnghttp2-dev libldns-dev libre2-dev
  libmaxminddb-dev nlohmann-json3-dev zlib1g-dev
  qt6-base-dev libgl-dev
  curl openssl ldnsutils
  trojan microsocks dante-server tinyproxy
  imagemagick fonts-dejavu-core
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  # The default Boost -dev conflicts with 1.81; make room for it.
  if dpkg-query -W -f='${Status}' libboost-dev 2>/dev/null | grep -q "install ok installed"; then
    apt-get remove "${APT_OPTS[@]}" libboost-dev || true
  fi
  apt-get -o DPkg::Lock::Timeout=600 update -q
  apt-get install "${APT_OPTS[@]}" "${missing[@]}"
fi
# Baseline daemons installed for benchmarks must not run as services.
for svc in danted tinyproxy trojan; do
  if command -v systemctl >/dev/null 2>&1; then systemctl disable --now "$svc" >/dev/null 2>&1 || true; fi
  if command -v service >/dev/null 2>&1; then service "$svc" stop >/dev/null 2>&1 || true; fi
done
echo "setup: dependencies installed"
