#!/usr/bin/env bash
# Builds the client and the service in a box (release, build/), starts the demo service on
# loopback (run/demo) in the background, and runs the headless proxy in the foreground, signed
# in with the demo account. Run as root on Debian 12; stop it with Ctrl-C (the service stops
# with it).
#   OSTREL_LOG_LEVEL=debug|info|error   log threshold of the proxy (default: info here)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --target ostrel-headless ostrel-service -j "$(nproc)"

mkdir -p run
rm -rf run/demo
# The service: sign-in API, Trojan nodes, DoH and DNS servers and the demo page, all on
# loopback; it writes the client's profile, the demo account and the page's URL into run/demo.
./build/src/cmd/service/ostrel-service --demo run/demo >run/service.log 2>&1 &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  grep -q '^ready$' run/service.log 2>/dev/null && break
  kill -0 "$service_pid" 2>/dev/null || { cat run/service.log; exit 1; }
  sleep 0.1
done
grep -q '^ready$' run/service.log || { cat run/service.log; exit 1; }

cat <<TXT
ostrel-service: demo service on loopback (log: run/service.log)
ostrel-headless: SOCKS5/HTTP proxy on 127.0.0.1:10258, signing in as $(head -n1 run/demo/account.txt)
  browse the demo page through a node (its name resolves only there):
        curl --socks5-hostname 127.0.0.1:10258 $(cat run/demo/demo-url.txt)
  stop: Ctrl-C
TXT
export OSTREL_PROFILE="$PWD/run/demo/profile.json"
export OSTREL_LOG_LEVEL="${OSTREL_LOG_LEVEL:-info}"
./build/src/cmd/headless/ostrel-headless --login-stdin <run/demo/account.txt
