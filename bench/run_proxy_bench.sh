#!/usr/bin/env bash
# Compares SOCKS5 proxies on loopback with ostrel_proxyload: the direct path (no proxy),
# microsocks, dante-server and, when its binary exists, ostrel-headless, one after the other,
# then prints a comparison table and the ratios ostrel-headless is held to.
# Everything listens on and dials 127.0.0.1 only. See bench/README.md.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/run_proxy_bench.sh [--ostrel PATH] [--build DIR] [--out DIR] [-- PROXYLOAD-OPTIONS...]
  --ostrel PATH  ostrel-headless binary (default: BUILD/src/cmd/headless/ostrel-headless, used
                 only if it exists; an explicit PATH must exist)
  --build DIR    CMake build directory (default: <repo>/build); ostrel_proxyload is built there
  --out DIR      keep each run's JSON figures (DIR/<name>.json) and proxy logs
  -- ...         passed to every ostrel_proxyload run (e.g. -- --seconds 2 --connects 500)
EOF
}

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$repo/build
ostrel=""
ostrel_explicit=0
out=""
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --ostrel) ostrel=$2; ostrel_explicit=1; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
done
[ -n "$ostrel" ] || ostrel=$build/src/cmd/headless/ostrel-headless
if [ "$ostrel_explicit" = 1 ] && [ ! -x "$ostrel" ]; then
  echo "ostrel-headless not found or not executable: $ostrel" >&2
  exit 2
fi
for tool in microsocks danted python3 ss; do
  command -v "$tool" >/dev/null || { echo "missing $tool (run scripts/setup.sh)" >&2; exit 2; }
done

# Build (or refresh) the load tool.
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DOSTREL_GUI=OFF >/dev/null
fi
ninja -C "$build" ostrel_proxyload >/dev/null
load=$build/bench/proxyload/ostrel_proxyload

# 1,000 idle connections need about 2,000 descriptors in the proxy and in the load tool.
ulimit -n "$(ulimit -Hn)"

tmp=$(mktemp -d /tmp/proxybench.XXXXXX)
pids=()
# shellcheck source=bench/proxy_common.sh
source "$repo/bench/proxy_common.sh"

cleanup() {
  local pid
  for pid in "${pids[@]}"; do [ -n "$pid" ] && stop_proxy "$pid"; done
  pids=()
  if [ -n "$out" ]; then
    mkdir -p "$out"
    cp "$tmp"/*.json "$tmp"/*.log "$out"/ 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# measure NAME [PROXYLOAD-OPTIONS...]
measure() {
  local name=$1
  shift
  echo "== $name"
  if ! "$load" --label "$name" --json "$tmp/$name.json" "$@" "${extra[@]}"; then
    echo "$name: measurement failed" >&2
    rm -f "$tmp/$name.json"
    [ -f "$tmp/$name.log" ] && tail -20 "$tmp/$name.log" >&2
  fi
}

# run_proxy NAME PORT COMMAND...
run_proxy() {
  local name=$1 port=$2
  shift 2
  if start_proxy "$name" "$port" "$@"; then
    measure "$name" --proxy "127.0.0.1:$port" --pid "$proxy_pid"
  fi
  stop_proxy "$proxy_pid"
  pids=("${pids[@]/$proxy_pid/}")
}

# The figures are only as steady as the machine: show how busy it was.
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
started=$(date +%s)
measure direct

port=$(free_port)
run_proxy microsocks "$port" microsocks -i 127.0.0.1 -p "$port" -b 127.0.0.1

port=$(free_port)
cat >"$tmp/danted.conf" <<EOF
logoutput: stderr
internal: 127.0.0.1 port = $port
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {
  from: 127.0.0.0/8 to: 127.0.0.0/8
}
socks pass {
  from: 127.0.0.0/8 to: 127.0.0.0/8
}
EOF
run_proxy dante "$port" danted -f "$tmp/danted.conf" -p "$tmp/danted.pid"

if [ -x "$ostrel" ]; then
  port=$(free_port)
  write_ostrel_profile "$tmp/ostrel-profile.json" "$port"
  run_proxy ostrel "$port" env OSTREL_PROFILE="$tmp/ostrel-profile.json" HOME="$tmp" "$ostrel"
else
  echo "== ostrel: $ostrel not built; skipped"
fi
echo "measured in $(($(date +%s) - started)) s; load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$tmp" <<'EOF'
import json, os, sys

tmp = sys.argv[1]
names = ["direct", "microsocks", "dante", "ostrel"]
res = {}
for n in names:
    p = os.path.join(tmp, n + ".json")
    if os.path.exists(p):
        with open(p) as f:
            res[n] = json.load(f)
cols = [n for n in names if n in res]
streams = next((r["streams"] for r in res.values()), 8)

rows = [
    ("upload 1 stream, MB/s", "upload_1_mbps", "{:.0f}"),
    ("download 1 stream, MB/s", "download_1_mbps", "{:.0f}"),
    ("upload %d streams, MB/s" % streams, "upload_%d_mbps" % streams, "{:.0f}"),
    ("download %d streams, MB/s" % streams, "download_%d_mbps" % streams, "{:.0f}"),
    ("connect+echo p50, us", "connect_p50_us", "{:.0f}"),
    ("connect+echo p99, us", "connect_p99_us", "{:.0f}"),
    ("idle conn RSS, KiB", "idle_rss_kib_per_conn", "{:.1f}"),
    ("idle conn PSS, KiB", "idle_pss_kib_per_conn", "{:.1f}"),
    ("CPU s per GB (1 stream)", "cpu_s_per_gb", "{:.2f}"),
]

def cell(n, key, fmt):
    v = res.get(n, {}).get(key)
    return fmt.format(v) if v is not None else "-"

w = 28
print()
print("%-*s" % (w, "metric") + "".join("%12s" % c for c in cols))
for label, key, fmt in rows:
    print("%-*s" % (w, label) + "".join("%12s" % cell(c, key, fmt) for c in cols))

def ratio(a, b, key):
    va, vb = res.get(a, {}).get(key), res.get(b, {}).get(key)
    if va is None or vb is None or vb == 0:
        return None
    return va / vb

# (label, reference, key, bound, higher-is-better)
targets = [
    ("1-stream upload vs direct", "direct", "upload_1_mbps", 0.6, True),
    ("1-stream download vs direct", "direct", "download_1_mbps", 0.6, True),
    ("1-stream upload vs dante", "dante", "upload_1_mbps", 1.5, True),
    ("1-stream download vs dante", "dante", "download_1_mbps", 1.5, True),
    ("CPU s/GB vs dante", "dante", "cpu_s_per_gb", 0.6, False),
    ("connect p50 vs microsocks", "microsocks", "connect_p50_us", 1.0, False),
    ("idle RSS/conn vs microsocks", "microsocks", "idle_rss_kib_per_conn", 1.0, False),
]
proxies = [c for c in cols if c != "direct"]
print()
print("%-*s%10s" % (w, "ratio (target for ostrel)", "target") + "".join("%12s" % c for c in proxies))
verdicts = []
for label, ref, key, bound, higher in targets:
    line = "%-*s%10s" % (w, label, ("\u2265 " if higher else "\u2264 ") + "%.1fx" % bound)
    for c in proxies:
        r = ratio(c, ref, key)
        if r is None:
            line += "%12s" % "-"
            continue
        text = "%.2fx" % r
        if c == "ostrel":
            ok = r >= bound if higher else r <= bound
            verdicts.append(ok)
            text += " ok  " if ok else " MISS"
        line += "%12s" % text
    print(line)
if "ostrel" in res:
    print("\nostrel-headless meets %d of %d targets" % (sum(verdicts), len(verdicts)))
else:
    print("\nostrel-headless not measured; ratios above are the baselines' own")
EOF
