# Helpers of the benchmarks that run peer servers; sourced, not run.
# Needs $python (the interpreter with the socket module) and, for wait_soa, kdig.

# A loopback port nothing listens on (UDP and TCP).
free_port() {
  "$python" - <<'EOF'
import socket
while True:
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    port = u.getsockname()[1]
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        t.bind(("127.0.0.1", port))
    except OSError:
        continue
    print(port)
    break
EOF
}

# Stops a server by its own pid: TERM, then KILL after five seconds.
stop() {
  local pid=$1
  kill "$pid" 2>/dev/null
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return; }
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

# A private working directory in $tmp, removed at exit after every server
# whose pid is in $pids is killed; kept (and its path printed) when $1, the
# bench's keep setting, is not empty.
make_workdir() {
  tmp=$(mktemp -d)
  pids=()
  workdir_keep=${1:-}
  trap remove_workdir EXIT
}

remove_workdir() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  if [ -n "$workdir_keep" ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
}

# Waits until the server on loopback port $1 (pid $2) answers the SOA of
# zone $3 with a text that matches $4; fails when the server ends or after
# $5 polls half a second apart (240: a big zone takes a while to load).
wait_soa() {
  local port=$1 pid=$2 zone=$3 pattern=$4 tries=${5:-240}
  for _ in $(seq 1 "$tries"); do
    kill -0 "$pid" 2>/dev/null || return 1
    kdig @127.0.0.1 -p "$port" +timeout=1 +retry=0 +short "$zone" SOA 2>/dev/null |
      grep -q "$pattern" && return 0
    sleep 0.5
  done
  return 1
}

# Prints the server, database and log sections of a knotd configuration
# (run directory $1, which gets its database folder, loopback port $2, $3
# UDP workers, log level $4); the bench appends its own sections.
knot_head() {
  local dir=$1 port=$2 workers=$3 level=$4
  mkdir -p "$dir/db"
  cat <<EOT
server:
    rundir: "$dir"
    listen: 127.0.0.1@$port
    udp-workers: $workers
    tcp-workers: 1
    background-workers: 1
database:
    storage: "$dir/db"
log:
  - target: stderr
    any: $level
EOT
}
