#!/usr/bin/env bash
# Plain HTTP GET request rate through HTTP proxies on loopback, a new connection per request:
# the direct path, tinyproxy and ostrel-headless, measured in turns (ROUNDS rounds, default 2)
# in the same run; prints each run and the best rate of each proxy with the ratio
# ostrel-headless / tinyproxy (target: at least 1.5).
# Everything listens on and dials 127.0.0.1 only. See bench/http/README.md.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/http/run_http_bench.sh [--ostrel PATH] [--build DIR] [--rounds N] [-- HTTPLOAD-OPTIONS...]
  --ostrel PATH  ostrel-headless binary (default: BUILD/src/cmd/headless/ostrel-headless)
  --build DIR    CMake build directory (default: <repo>/build); ostrel_httpload is built there
  --rounds N     turns of tinyproxy and ostrel-headless (default 2)
  -- ...         passed to every ostrel_httpload run (e.g. -- --seconds 3 --concurrency 32)
USAGE
}

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$repo/build
ostrel=""
rounds=2
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --ostrel) ostrel=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
done
[ -n "$ostrel" ] || ostrel=$build/src/cmd/headless/ostrel-headless
for tool in tinyproxy python3 ss; do
  command -v "$tool" >/dev/null || { echo "missing $tool (run scripts/setup.sh)" >&2; exit 2; }
done
[ -x "$ostrel" ] || { echo "ostrel-headless not found: $ostrel" >&2; exit 2; }

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DOSTREL_GUI=OFF >/dev/null
fi
ninja -C "$build" ostrel_httpload >/dev/null
load=$build/bench/http/ostrel_httpload
ulimit -n "$(ulimit -Hn)"

tmp=$(mktemp -d /tmp/httpbench.XXXXXX)
pids=()
# shellcheck source=bench/proxy_common.sh
source "$repo/bench/proxy_common.sh"
cleanup() {
  local pid
  for pid in "${pids[@]}"; do [ -n "$pid" ] && stop_proxy "$pid"; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# measure NAME ROUND [HTTPLOAD-OPTIONS...]
measure() {
  local name=$1 round=$2
  shift 2
  "$load" --label "$name" --json "$tmp/$name.$round.json" "$@" "${extra[@]}" || echo "$name: requests failed" >&2
}

run_tinyproxy() {
  local port
  port=$(free_port)
  cat >"$tmp/tinyproxy.conf" <<CONF
Port $port
Listen 127.0.0.1
Timeout 600
MaxClients 1000
Allow 127.0.0.1
LogLevel Critical
LogFile "$tmp/tinyproxy-own.log"
PidFile "$tmp/tinyproxy.pid"
CONF
  if start_proxy tinyproxy "$port" tinyproxy -d -c "$tmp/tinyproxy.conf"; then
    measure tinyproxy "$1" --proxy "127.0.0.1:$port" --pid "$proxy_pid"
  fi
  stop_proxy "$proxy_pid"
}

run_ostrel() {
  local port
  port=$(free_port)
  write_ostrel_profile "$tmp/profile.ostrel" "$port"
  if start_proxy ostrel "$port" env OSTREL_PROFILE="$tmp/profile.ostrel" HOME="$tmp" "$ostrel"; then
    measure ostrel "$1" --proxy "127.0.0.1:$port" --pid "$proxy_pid"
  fi
  stop_proxy "$proxy_pid"
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
measure direct 0
for round in $(seq "$rounds"); do
  run_tinyproxy "$round"
  run_ostrel "$round"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$tmp" <<'PY'
import glob, json, os, sys
best, cpu = {}, {}
for path in glob.glob(os.path.join(sys.argv[1], "*.[0-9]*.json")):
    with open(path) as f:
        j = json.load(f)
    if j["failed"] == 0 or j["label"] not in best:
        best[j["label"]] = max(best.get(j["label"], 0), j["requests_per_s"])
    if "proxy_cpu_us_per_request" in j:
        cpu.setdefault(j["label"], []).append(j["proxy_cpu_us_per_request"])
print("best rate (req/s): " + ", ".join(f"{k} {v:.0f}" for k, v in sorted(best.items())))
if best.get("tinyproxy") and "ostrel" in best:
    ratio = best["ostrel"] / best["tinyproxy"]
    print(f"ostrel / tinyproxy: {ratio:.2f}x (target >= 1.5x) {'ok' if ratio >= 1.5 else 'MISS'}")
if cpu:
    print("proxy CPU per request (us, lowest): " + ", ".join(f"{k} {min(v):.0f}" for k, v in sorted(cpu.items())))
PY
