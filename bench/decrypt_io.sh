#!/bin/sh
# How much of a one-thread decryption is I/O. For each of the twelve bench
# keys ("A bench key" ... "L bench key") and a 64 MiB file, the shortest of
# some runs of
#   copy: dd reading and writing the encrypted file in cipher_tool's chunks
#         (64 KiB rounded up to whole blocks), the kernel's copies alone;
#   d1:   cipher_tool decrypt with CIPHER_TOOL_THREADS=1;
#   emitted: the fastest build of the emitted decoder (cc -O2, gcc and clang
#         -O3 -march=native where present);
# and the copy's share of each: the part of the time that the emitted
# decoder pays as well; the ratio emitted / d1, and emitted / copy, the
# ratio of a decryption that took no time beside its I/O.
#
#   bench/decrypt_io.sh [runs, default 5]
#
# BENCH_CPU=n runs the timed programs on core n only (taskset); the builds
# are not pinned. Needs 200 MiB below ${TMPDIR:-/tmp}, removed afterwards.
set -eu
cd "$(dirname "$0")/.."
. bench/emitted_builds.sh
runs=${1:-5}
bin=$PWD/build/release/bin
[ -x "$bin/cipher_tool" ] && [ -x "$bin/cipher_gen" ] || { echo "build the release preset first"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/decrypt-io-XXXXXX")
trap 'rm -rf "$work"' EXIT
pin=""
[ -n "${BENCH_CPU:-}" ] && pin="taskset -c $BENCH_CPU"

# The shortest wall time of $runs runs of a command, in seconds; the output
# file (the last argument) is removed before each run.
shortest() {
    best=""
    for _ in $(seq "$runs"); do
        for last; do :; done
        rm -f "$last"
        start=$(date +%s%N)
        $pin "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
        end=$(date +%s%N)
        took=$((end - start))
        [ -z "$best" ] || [ "$took" -lt "$best" ] && best=$took
    done
    awk -v ns="$best" 'BEGIN { printf "%.3f", ns / 1e9 }'
}

head -c 67108864 /dev/urandom >"$work/plain"
printf '%s\n' "$runs runs each, shortest wall time in seconds, 64 MiB on ${TMPDIR:-/tmp}; share = copy / time"
printf '%-3s %5s %7s | %7s %6s | %7s %6s | %5s %5s\n' key chunk copy d1 share emitted share ratio limit
for letter in A B C D E F G H I J K L; do
    printf '%s bench key' "$letter" >"$work/key"
    bs=$("$bin/cipher_gen" "$work/key" | sed -n 's/^blocksize = \([0-9]*\),.*/\1/p')
    chunk=$(((65536 + bs - 1) / bs * bs))
    "$bin/cipher_gen" "$work/key" -d "$work/dec.c" >/dev/null
    "$bin/cipher_tool" "$work/key" encrypt "$work/plain" "$work/sealed"
    builds=$(emitted_builds "$work/dec.c" "$work/dec")
    # A first pass puts everything in the page cache and checks the result.
    check_decoders "$builds" "$work/sealed" "$work/plain" "$work/out" || { echo "(key $letter)"; exit 1; }
    copy=$(shortest dd if="$work/sealed" of="$work/out" bs="$chunk")
    d1=$(shortest env CIPHER_TOOL_THREADS=1 "$bin/cipher_tool" "$work/key" decrypt "$work/sealed" "$work/out")
    emitted=""
    for exe in $builds; do
        t=$(shortest "$exe" "$work/sealed" "$work/out")
        [ -z "$emitted" ] || awk -v a="$t" -v b="$emitted" 'BEGIN { exit !(a < b) }' && emitted=$t
    done
    awk -v k="$letter" -v c="$chunk" -v copy="$copy" -v d1="$d1" -v e="$emitted" 'BEGIN {
        printf "%-3s %5d %7.3f | %7.3f %5.0f%% | %7.3f %5.0f%% | %5.2f %5.2f\n", k, c, copy, d1, 100 * copy / d1,
            e, 100 * copy / e, e / d1, e / copy }' | tee -a "$work/rows"
    rm -f "$work/sealed" "$work/out" "$work"/dec*
done
# The ratio and the ratio that cipher_tool would reach if it did nothing but
# copy, over the keys.
awk '{ r += log($11); c += log($12); n++ }
    END { printf "geometric means: emitted / d1 %.2f, emitted / copy %.2f\n", exp(r / n), exp(c / n) }' "$work/rows"
