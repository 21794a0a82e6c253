#!/usr/bin/env bash
# Runs a small tarnex cluster on this machine, for trying things out.
#
#   scripts/cluster.sh start [N] [FIRST_PORT]   N nodes (default 3) on ports
#                                               FIRST_PORT.. (default 7711),
#                                               joined into one cluster
#   scripts/cluster.sh stop                     stops the nodes it started
#   scripts/cluster.sh status                   one line per node
#
# Each node runs in data/cluster/PORT/ (its node file, append-only file and
# log live there; TARNEX_CLUSTER_DIR names another directory than
# data/cluster) with --appendonly yes. Nodes use the client port and the
# bus port (client port + 10000).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
server=${TARNEX_SERVER:-$top/build/tarnex-server}
cli=${TARNEX_CLI:-$(dirname "$server")/tarnex-cli}
base=${TARNEX_CLUSTER_DIR:-$top/data/cluster}

# Sends one command through the command-line client and prints its reply
# as plain text.
send() {
    local port=$1; shift
    "$cli" -p "$port" --raw "$@"
}

# How many other nodes the node on this port reaches (from CLUSTER INFO).
reachable() {
    send "$1" CLUSTER INFO | sed -n 's/^cluster_reachable_nodes:\([0-9]*\).*/\1/p'
}

wait_ping() {
    for _ in $(seq 1 100); do
        [ "$(send "$1" PING 2>/dev/null)" = "PONG" ] && return 0
        sleep 0.1
    done
    echo "node on port $1 did not answer; see $base/$1/server.log" >&2
    return 1
}

start() {
    local n=${1:-3} first=${2:-7711}
    if [ ! -x "$server" ] || [ ! -x "$cli" ]; then
        echo "no server at $server or no client at $cli: run 'make' first" >&2
        exit 1
    fi
    local port
    for ((i = 0; i < n; i++)); do
        port=$((first + i))
        mkdir -p "$base/$port"
        (cd "$base/$port" && exec "$server" --port "$port" --appendonly yes \
            --daemonize yes --pidfile "$base/$port/tarnex.pid" --logfile "$base/$port/server.log")
        wait_ping "$port"
    done
    for ((i = 1; i < n; i++)); do
        send "$first" CLUSTER MEET 127.0.0.1 $((first + i)) >/dev/null
    done
    for ((i = 0; i < n; i++)); do
        port=$((first + i))
        for _ in $(seq 1 100); do
            [ "$(reachable "$port")" = $((n - 1)) ] && break
            sleep 0.1
        done
        [ "$(reachable "$port")" = $((n - 1)) ] || { echo "node on port $port did not join" >&2; exit 1; }
    done
    echo "started $n nodes on ports $first..$((first + n - 1)); stop them with: $0 stop"
}

stop() {
    local pidfile
    shopt -s nullglob
    for pidfile in "$base"/*/tarnex.pid; do
        kill "$(cat "$pidfile")" 2>/dev/null && echo "stopped node in ${pidfile%/tarnex.pid}"
    done
}

status() {
    local dir port
    shopt -s nullglob
    for dir in "$base"/*/; do
        port=$(basename "$dir")
        printf '%s: %s\n' "$port" "$(send "$port" PING 2>/dev/null || echo down)"
    done
}

case "${1:-}" in
    start) shift; start "$@" ;;
    stop) stop ;;
    status) status ;;
    *) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
