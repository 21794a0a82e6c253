#!/usr/bin/env bash
# Where the server's time goes under the benchmark's ADDJOB load: starts a
# server in a scratch directory, records it with `perf record -g` while
# tarnex-benchmark runs the chosen tests (the removal rounds each test ends
# with included), and prints the flat profile, heaviest symbols first.
#
#   bench/profile/perf-addjob.sh [-b build-dir] [-p port] [-t tests] [-P pipeline] [-n requests] [-k]
#
# -k leaves the jobs in place (--keep-jobs), so that the removal rounds
# between tests are not in the figures.
# Defaults: build/, port 1090, -t addjob, -P 16, -n 2000000, 50 connections.
# The full report stays in the scratch directory it names (perf.data).
set -euo pipefail

build=build port=1090 tests=addjob pipeline=16 requests=2000000 clients=50
. "$(dirname "$0")/options.sh" "$@"
dir=$(mktemp -d /tmp/tarnex-profile.XXXXXX)

(cd "$dir" && exec "$build/tarnex-server" --port "$port" >server.log 2>&1) &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
    "$build/tarnex-cli" -p "$port" ping >/dev/null 2>&1 && break
    sleep 0.1
done

perf record -q -g -p "$server" -o "$dir/perf.data" 2>/dev/null &
recorder=$!
sleep 0.5
"$build/tarnex-benchmark" -p "$port" -c "$clients" -P "$pipeline" -n "$requests" -t "$tests" -q $keep
kill -INT "$recorder"
wait "$recorder" || true

perf report -i "$dir/perf.data" --no-children --percent-limit 0.7 --stdio 2>/dev/null |
    grep -E '^ +[0-9]+\.[0-9]+%' | head -40
echo "perf data: $dir/perf.data"
