#!/usr/bin/env bash
# Builds the client (release, build/) and runs the headless proxy in the foreground with a
# loopback profile (run/profile.json). Run as root on Debian 12; stop it with Ctrl-C.
#   OSTREL_LOG_LEVEL=debug|info|error   log threshold (default: error)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --target ostrel-headless -j "$(nproc)"

mkdir -p run
# Loopback only: the proxy listens on 127.0.0.1:10258 and nothing points at the service.
cat > run/profile.json <<'JSON'
{
  "socks_listen": "127.0.0.1:10258",
  "control_listen": "127.0.0.1:8000",
  "resolvers": ["127.0.0.1"],
  "doh_endpoints": ["https://127.0.0.1/dns-query"],
  "master_server": "127.0.0.1",
  "slave_server": "127.0.0.1"
}
JSON

cat <<'TXT'
ostrel-headless: SOCKS5 proxy on 127.0.0.1:10258 (TCP CONNECT; targets are dialled directly)
  try:  curl --socks5-hostname 127.0.0.1:10258 http://127.0.0.1:PORT/
  logs: errors only; OSTREL_LOG_LEVEL=debug bash scripts/run.sh for every line
  stop: Ctrl-C
TXT
export OSTREL_PROFILE="$PWD/run/profile.json"
exec ./build/src/cmd/headless/ostrel-headless
