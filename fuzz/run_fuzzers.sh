#!/bin/sh
# Builds the libFuzzer harnesses (preset "fuzz", clang) and runs each of them,
# side by side, for a bounded time from its committed seed corpus. Fails when
# any of them finds a crash, a leak, a hang or a broken property; the inputs
# that did it are kept in build/fuzz/findings/.
#
#   fuzz/run_fuzzers.sh [seconds per fuzzer, default 60]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=$(nproc 2>/dev/null || echo 2)
fuzzers="derive_cipher block_engine decrypt_file decrypt_threads file_round_trip"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

findings=build/fuzz/findings
mkdir -p "$findings"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The corpus that a run grows stays in the temporary folder; the committed
# seeds are only read.
for name in $fuzzers; do
    mkdir "$work/$name"
    "build/fuzz/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$findings/$name-" \
        "$work/$name" "fuzz/corpus/$name" >"$work/$name.log" 2>&1 &
    echo "$!" >"$work/$name.pid"
done

status=0
for name in $fuzzers; do
    if wait "$(cat "$work/$name.pid")"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log")
        echo "== $name: no finding in ${runs:-?} runs"
    else
        status=1
        echo "== $name: FINDING"
        tail -n 40 "$work/$name.log"
    fi
done
if [ "$status" -ne 0 ]; then
    echo "The inputs are in $findings; make each one a fixture of the ordinary tests."
fi
exit "$status"
