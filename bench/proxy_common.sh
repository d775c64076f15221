# Shell helpers shared by the proxy comparison scripts (sourced, not run). They expect $tmp (a
# scratch directory for logs) and a pids array (proxies to stop on exit) in the caller.

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

stop_proxy() {  # stop_proxy PID: the proxy runs in its own session; end its whole group
  local pid=$1 i
  kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# start_proxy NAME PORT COMMAND... — starts COMMAND in its own session, logs to $tmp/NAME.log,
# waits until 127.0.0.1:PORT listens; sets proxy_pid.
start_proxy() {
  local name=$1 port=$2 i
  shift 2
  setsid "$@" >"$tmp/$name.log" 2>&1 </dev/null &
  proxy_pid=$!
  pids+=("$proxy_pid")
  for i in $(seq 100); do
    if ! kill -0 "$proxy_pid" 2>/dev/null; then
      echo "$name exited at start-up:" >&2
      tail -20 "$tmp/$name.log" >&2
      return 1
    fi
    if [ -n "$(ss -Hltn "sport = :$port" 2>/dev/null)" ]; then return 0; fi
    sleep 0.1
  done
  echo "$name does not listen on 127.0.0.1:$port" >&2
  return 1
}

# write_ostrel_profile FILE PORT — an ostrel-headless profile that serves the proxy on PORT;
# every other endpoint points at loopback, the unused ones at a port nobody serves.
write_ostrel_profile() {
  local file=$1 port=$2 dead
  dead=$(free_port)
  cat >"$file" <<EOF_PROFILE
{
  "socks_listen": "127.0.0.1:$port",
  "control_listen": "127.0.0.1:$(free_port)",
  "resolvers": ["127.0.0.1:$dead"],
  "doh_endpoints": ["https://127.0.0.1:$dead/dns-query"],
  "master_server": "127.0.0.1:$dead",
  "slave_server": "127.0.0.1:$dead",
  "home_page_url": "https://127.0.0.1:$dead/",
  "extension_page_url": "https://127.0.0.1:$dead/extension"
}
EOF_PROFILE
}
