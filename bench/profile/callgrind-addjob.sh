#!/usr/bin/env bash
# Instructions the server executes per request under the benchmark's load,
# by function: runs the server under callgrind while tarnex-benchmark sends
# the chosen tests, then prints the inclusive and self counts divided by the
# requests sent. Instruction counts do not depend on what else the machine
# runs, so two builds compare exactly where wall-clock figures are noise.
#
#   bench/profile/callgrind-addjob.sh [-b build-dir] [-p port] [-t tests] [-P pipeline] [-n requests] [-k]
#
# -k leaves the jobs in place (--keep-jobs), so that the removal rounds
# between tests are not in the figures.
# Defaults: build/, port 1091, -t addjob, -P 16, -n 200000, 50 connections.
# Start-up is not counted: collection starts when the load does.
set -euo pipefail

build=build port=1091 tests=addjob pipeline=16 requests=200000 clients=50
. "$(dirname "$0")/options.sh" "$@"
dir=$(mktemp -d /tmp/tarnex-callgrind.XXXXXX)

(cd "$dir" && exec valgrind -q --tool=callgrind --instr-atstart=no \
    --callgrind-out-file="$dir/callgrind.out" "$build/tarnex-server" --port "$port" >server.log 2>&1) &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 300); do
    "$build/tarnex-cli" -p "$port" ping >/dev/null 2>&1 && break
    sleep 0.2
done

callgrind_control -i on "$server" >/dev/null
"$build/tarnex-benchmark" -p "$port" -c "$clients" -P "$pipeline" -n "$requests" -t "$tests" -q $keep \
    --stall-timeout 300
callgrind_control -i off "$server" >/dev/null
callgrind_control -d "$server" >/dev/null
# The dump above is the load alone; a kill that skips the exit dump keeps it
# the only one.
kill -KILL "$server"
wait "$server" 2>/dev/null || true
trap - EXIT

out=$dir/callgrind.out.1
ntests=$(tr ',' '\n' <<<"$tests" | wc -l)
callgrind_annotate --threshold=95 "$out" >"$dir/annotate.txt" 2>/dev/null
# Totals pass 2^31 on long runs, which some awks print in exponent form: the
# count is taken as the digits themselves.
total=$(sed -n 's/^ *\([0-9,]*\) .*PROGRAM TOTALS.*/\1/p' "$dir/annotate.txt" | head -1 | tr -d ,)
total=${total:-0}
echo "instructions per request: $((total / (requests * ntests)))"
echo "per request, by function (self):"
awk -v n=$((requests * ntests)) '/^ *[0-9,]+ \( *[0-9.]+%\)/ && !/PROGRAM TOTALS/ {
        c = $1; gsub(",", "", c); f = $0;
        sub(/^ *[0-9,]+ \( *[0-9.]+%\) +/, "", f); sub(/^[^:]*:/, "", f); sub(/ \[[^]]*\]$/, "", f);
        if (++rows <= 40) printf "%8.1f  %s\n", c / n, substr(f, 1, 70) }' "$dir/annotate.txt"
echo "callgrind data: $out"
