#!/usr/bin/env bash
# Runs the fuzz targets built in build-fuzz/ (make fuzz) and fails when any of
# them finds a crash, a sanitizer report, a leak, or an input that runs too
# long.
#
#   fuzz/run.sh [seconds] [target...]
#
# seconds: how long each target runs (default 30). Targets (default all) run
# in parallel, at most FUZZ_JOBS at a time (default 6). Each starts from its
# seeds in fuzz/corpus/<target>/ plus what earlier runs kept in
# build-fuzz/corpus/<target>/, and writes new inputs only there. A finding
# is saved as build-fuzz/findings/<target>-crash-... and its log kept in
# build-fuzz/logs/<target>.log.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
seconds="${1:-30}"
shift || true
jobs="${FUZZ_JOBS:-6}"

if [ $# -gt 0 ]; then
    targets=("$@")
else
    targets=()
    for bin in "$build"/*_fuzz; do
        [ -x "$bin" ] && targets+=("$(basename "$bin" _fuzz)")
    done
fi
if [ ${#targets[@]} -eq 0 ]; then
    echo "no fuzz targets in $build: run make fuzz first" >&2
    exit 1
fi
mkdir -p "$build/findings" "$build/logs"

run_one() {
    local t="$1"
    local bin="$build/${t}_fuzz"
    local corpus="$build/corpus/$t"
    local scratch
    scratch="$(mktemp -d "${TMPDIR:-/tmp}/tarnex-fuzz-$t-XXXXXX")"
    mkdir -p "$corpus"
    local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3
                -print_final_stats=1 -artifact_prefix="$build/findings/$t-")
    [ -f "$root/fuzz/dict/$t.dict" ] && args+=(-dict="$root/fuzz/dict/$t.dict")
    local asan="abort_on_error=1:detect_leaks=1"
    case "$t" in
        aof|config|nodes)
            # A corrupt file ends these loaders through exit, which the
            # harness turns into a return: what the loader held then is lost
            # on purpose, so leaks are not findings here, and fork mode
            # restarts the worker before that memory piles up.
            asan="abort_on_error=1:detect_leaks=0"
            args+=(-detect_leaks=0 -fork=1 -ignore_crashes=0 -ignore_timeouts=0)
            ;;
    esac
    local dirs=("$corpus")
    [ -d "$root/fuzz/corpus/$t" ] && dirs+=("$root/fuzz/corpus/$t")
    local start=$SECONDS
    local before
    before="$(ls "$build/findings" | grep -c "^$t-")"
    # Every kept input first, in one process: fork mode does not count a
    # crash among its seeds as a finding.
    TMPDIR="$scratch" ASAN_OPTIONS="$asan" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        "$bin" -runs=0 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$build/findings/$t-" \
        "${dirs[@]}" >"$build/logs/$t.log" 2>&1
    local rc=$?
    if [ $rc -eq 0 ]; then
        TMPDIR="$scratch" ASAN_OPTIONS="$asan" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
            "$bin" "${args[@]}" "${dirs[@]}" >>"$build/logs/$t.log" 2>&1
        rc=$?
    fi
    # Fork mode saves what a worker found without always failing. A worker
    # stopped at the end of the run may leave an input behind too: what does
    # not fail again on its own is reported, not counted.
    if [ $rc -eq 0 ] && [ "$(ls "$build/findings" | grep -c "^$t-")" -gt "$before" ]; then
        local f
        for f in $(ls -t "$build/findings" | grep "^$t-" | head -n $(( $(ls "$build/findings" | grep -c "^$t-") - before ))); do
            if TMPDIR="$scratch" ASAN_OPTIONS="$asan" "$bin" -timeout=10 -rss_limit_mb=2048 \
                "$build/findings/$f" >>"$build/logs/$t.log" 2>&1; then
                echo "$t: $f did not fail again on its own; kept as unconfirmed-$f" | tee -a "$build/logs/$t.log"
                mv "$build/findings/$f" "$build/findings/unconfirmed-$f"
            else
                rc=1
            fi
        done
    fi
    rm -rf "$scratch"
    local runs
    runs="$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$build/logs/$t.log" | grep -Eo '[0-9]+$' | tail -1)"
    # Fork mode reports its totals on its last status line instead.
    [ -n "$runs" ] || runs="$(grep -Eo '^#[0-9]+: ' "$build/logs/$t.log" | tail -1 | tr -d '#: ')"
    local ooms
    ooms="$(grep -Eo 'oom/timeout/crash: [0-9]+' "$build/logs/$t.log" | tail -1 | grep -Eo '[0-9]+$')"
    if [ $rc -eq 0 ]; then
        printf '%-10s ok    %5ds  %s runs%s\n' "$t" $((SECONDS - start)) "${runs:-?}" \
            "${ooms:+, $ooms worker restarts for memory}"
    else
        printf '%-10s FAIL  %5ds  exit %d, see %s\n' "$t" $((SECONDS - start)) $rc "$build/logs/$t.log"
        grep -E 'ERROR|SUMMARY|Test unit written' "$build/logs/$t.log" | head -5
    fi
    echo $rc >"$build/logs/$t.rc"
}

failed=0
for t in "${targets[@]}"; do
    if [ ! -x "$build/${t}_fuzz" ]; then
        echo "unknown fuzz target: $t" >&2
        failed=1
        continue
    fi
    rm -f "$build/logs/$t.rc"
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        wait -n
    done
    run_one "$t" &
done
wait
for t in "${targets[@]}"; do
    [ -x "$build/${t}_fuzz" ] || continue
    [ "$(cat "$build/logs/$t.rc" 2>/dev/null)" = 0 ] || failed=1
done
if [ $failed -ne 0 ]; then
    echo "fuzzing found problems" >&2
    exit 1
fi
echo "fuzzing: no findings"
