#!/usr/bin/env bash
# A tour of Melzo on loopback, in about half a minute: two backends, the
# least-connections spread, failover when a backend dies, recovery when it
# returns, and the admin API. Stops everything it started.
#   examples/demo.sh          (MELZO_BIN=/path/to/melzo to use another binary)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
melzo="${MELZO_BIN:-$root/build/melzo}"
peers=(python3 "$here/demo_peers.py")
token=demo-token

if [ ! -x "$melzo" ]; then
  "$root/scripts/setup"
  "$root/scripts/build"
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n==> %s\n' "$*"; }

# wait_for SECONDS DESCRIPTION COMMAND...: runs COMMAND until it succeeds.
# Only COMMAND runs again on each try; its arguments were expanded once, so
# a condition read from a file goes in a function, not in a "$(...)".
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local end=$((SECONDS + seconds))
  until "$@"; do
    if [ $SECONDS -ge $end ]; then
      echo "demo: gave up waiting for $what; what the demo saw so far:" >&2
      local f
      for f in "$work"/*; do
        [ -f "$f" ] && { echo "--- $(basename "$f")"; tail -n 20 "$f"; }
      done >&2
      exit 1
    fi
    sleep 0.1
  done
}

# A free port below the range the kernel takes source ports from, so that
# no outgoing connection on this host takes it before the demo binds it.
free_port() {
  python3 -c '
import random, socket
with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
    low = int(f.read().split()[0])
while True:
    port = random.randrange(max(1024, low - 16384), low)
    with socket.socket() as s:
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            continue
    print(port)
    break'
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
logged() { grep -qF "$2" "$work/$1"; }
logged_times() { [ "$(grep -cF "$3" "$work/$1")" -eq "$2" ]; }
show() { grep -F "$2" "$work/$1" | sed 's/^/    melzo: /'; }

start_backend() {
  "${peers[@]}" backend "$1" "$2" &
  pids+=($!)
  eval "pid_$1=$!"
  wait_for 30 "backend $1" port_open "$2"
}

port_a=$(free_port) port_b=$(free_port) port=$(free_port) webport=$(free_port)
admin="http://127.0.0.1:$webport"

step "two backends: A on port $port_a, B on port $port_b"
start_backend A "$port_a"
start_backend B "$port_b"

step "Melzo: proxy port $port, admin port $webport"
MELZO_TOKEN=$token "$melzo" -port "$port" -webport "$webport" \
  -backend "127.0.0.1:$port_a" -backend "127.0.0.1:$port_b" >"$work/out" 2>"$work/err" &
pids+=($!)
wait_for 30 "the admin port" port_open "$webport"
wait_for 30 "the start line" logged out "Starting server on port"
sed 's/^/    melzo: /' "$work/out"

step "four clients held open: least connections gives each backend two"
mkfifo "$work/hold-in"
"${peers[@]}" hold "$port" 4 <"$work/hold-in" >"$work/held" &
pids+=($!)
exec 4>"$work/hold-in"
wait_for 30 "four held connections" logged held "held connection 4"
cat "$work/held"

step "the registry, listed through the admin API (token in the query)"
curl -s "$admin/backend/list?token=$token"
echo

step "backend B dies; its two relays end"
kill "$pid_B"
wait_for 30 "B's relays to end" logged_times held 2 "ended by its backend"
grep 'ended by its backend' "$work/held"

step "a new client: B has the fewest connections, refuses, and A takes over"
"${peers[@]}" once "$port" "hello during the outage"
wait_for 30 "the failover line" logged out "Can not connect to backend"
show out "Can not connect to backend"
curl -s "$admin/backend/list?token=$token"
echo

step "B comes back; a recovery sweep (every 10 s) returns it to service"
start_backend B "$port_b"
wait_for 45 "B's recovery" logged out "online!"
show out "online!"

step "the next client goes to B again, the least loaded"
"${peers[@]}" once "$port" "hello after recovery"

step "add and delete a backend (token in a form body)"
curl -s -d "token=$token" -d "backend=127.0.0.1:9" "$admin/backend/add"
echo
curl -s "$admin/backend/list?token=$token"
echo
curl -s -d "token=$token" -d "backend=127.0.0.1:9" "$admin/backend/delete"
echo
show err "backend="

step "a wrong token is refused"
curl -s -w ' (status %{http_code})\n' "$admin/backend/list?token=wrong"

exec 4>&-
step "done; stopping the backends, the held clients and Melzo"
