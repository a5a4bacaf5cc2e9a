#!/bin/sh
# How cipher_tool's threads scale, on keys that no other benchmark uses: keys
# drawn from a seed (printed, and given as BENCH_SEED to draw the same keys
# again), a 64 MiB file below ${TMPDIR:-/tmp} (tmpfs compares the programs
# alone: TMPDIR=/dev/shm). For each key, the shortest wall time of some runs
# of
#   cat:     cat of the encrypted file into another file;
#   wr:      bench/one_writer: a new file of the same size written in 1 MiB
#            pieces and synced, the rate that the file system gives one
#            writer of one file (which the tool's output is too);
#   d1 .. d8: cipher_tool decrypt with CIPHER_TOOL_THREADS=1, 2, 4, 8;
#   dD:      cipher_tool decrypt with the default threads;
#   e1, eD:  cipher_tool encrypt on one thread and with the default;
#   emitted: the fastest build of the emitted decoder (cc -O2, gcc and clang
#            -O3 -march=native where present);
# in MB/s of the 64 MiB, the largest resident set of any cipher_tool run,
# and the ratios that the targets name: dD / best fixed count, dD / cat,
# d1 and dD / wr, dD / emitted, eD / e1.
#
#   bench/thread_scaling.sh [runs, default 3] [keys, default 6]
#
# BENCH_TOOLS="name=path ..." times several builds of cipher_tool side by
# side, their runs interleaved (default: this tree's release build).
# BENCH_CPUS=list pins every timed run to those cores (taskset -c).
set -eu
cd "$(dirname "$0")/.."
. bench/emitted_builds.sh
runs=${1:-3}
keys=${2:-6}
bin=$PWD/build/release/bin
writer=$PWD/build/release/bench/one_writer
[ -x "$bin/cipher_tool" ] && [ -x "$bin/cipher_gen" ] && [ -x "$writer" ] || { echo "build the release preset first"; exit 1; }
tools=${BENCH_TOOLS:-"tool=$bin/cipher_tool"}
seed=${BENCH_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
pin=""
[ -n "${BENCH_CPUS:-}" ] && pin="taskset -c $BENCH_CPUS"

work=$(mktemp -d "${TMPDIR:-/tmp}/thread-scaling-XXXXXX")
trap 'rm -rf "$work"' EXIT
bytes=67108864
head -c $bytes /dev/urandom >"$work/plain"

# Nanoseconds and peak KiB of one run: "ns kib"; the output (last argument)
# is removed first.
timed() {
    for last; do :; done
    rm -f "$last"
    start=$(date +%s%N)
    $pin /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    end=$(date +%s%N)
    echo "$((end - start)) $(cat "$work/rss")"
}

# Keeps the shortest time of a column in $work/t.<column>, the largest
# resident set in $work/m.<column>.
keep() {
    col=$1; shift
    set -- $(timed "$@")
    [ -f "$work/t.$col" ] && [ "$(cat "$work/t.$col")" -le "$1" ] || echo "$1" >"$work/t.$col"
    [ -f "$work/m.$col" ] && [ "$(cat "$work/m.$col")" -ge "$2" ] || echo "$2" >"$work/m.$col"
}

mbs() { awk -v ns="$(cat "$work/t.$1")" -v b=$bytes 'BEGIN { printf "%.0f", b / ns * 1000 }'; }

echo "seed $seed, $keys keys, $runs runs each (interleaved), 64 MiB on ${TMPDIR:-/tmp}${BENCH_CPUS:+, pinned to cores $BENCH_CPUS}"
echo "MB/s from the shortest run; peak = largest resident set of a cipher_tool run"
printf '%-5s %-14s %-6s %5s %5s %5s %5s %5s %5s %5s %5s %5s %5s | %5s %5s %5s %5s %5s %5s %6s\n' key shape tool cat wr d1 d2 d4 d8 dD e1 eD emit \
    dD/bst dD/cat d1/wr dD/wr dD/emt eD/e1 peak
k=0
while [ $k -lt "$keys" ]; do
    awk -v s="$seed" -v k="$k" 'BEGIN { srand(s + k); n = 8 + int(rand() * 56);
        for (i = 0; i < n; i++) printf "%c", 33 + int(rand() * 94) }' >"$work/key"
    shape=$("$bin/cipher_gen" "$work/key" | sed -n 's/^blocksize = \([0-9]*\), rounds = \([0-9]*\) \* \([0-9]*\), funcsize = \([0-9]*\)/\1,\2*\3,\4/p')
    "$bin/cipher_gen" "$work/key" -d "$work/dec.c" >/dev/null
    "$bin/cipher_tool" "$work/key" encrypt "$work/plain" "$work/sealed"
    builds=$(emitted_builds "$work/dec.c" "$work/dec")
    check_decoders "$builds" "$work/sealed" "$work/plain" "$work/out"
    for t in $tools; do
        tool=${t#*=}
        CIPHER_TOOL_THREADS=1 "$tool" "$work/key" decrypt "$work/sealed" "$work/out"
        cmp -s "$work/out" "$work/plain" || { echo "${t%%=*} differs"; exit 1; }
    done
    rm -f "$work"/t.* "$work"/m.*
    for _ in $(seq "$runs"); do
        keep cat sh -c 'cat "$1" >"$2"' sh "$work/sealed" "$work/out"
        keep wr "$writer" $bytes "$work/out"
        for exe in $builds; do keep emit "$exe" "$work/sealed" "$work/out"; done
        for t in $tools; do
            name=${t%%=*} tool=${t#*=}
            for n in 1 2 4 8 D; do
                if [ $n = D ]; then
                    keep "$name.d$n" env -u CIPHER_TOOL_THREADS "$tool" "$work/key" decrypt "$work/sealed" "$work/out"
                else
                    keep "$name.d$n" env CIPHER_TOOL_THREADS=$n "$tool" "$work/key" decrypt "$work/sealed" "$work/out"
                fi
            done
            keep "$name.e1" env CIPHER_TOOL_THREADS=1 "$tool" "$work/key" encrypt "$work/plain" "$work/out"
            keep "$name.eD" env -u CIPHER_TOOL_THREADS "$tool" "$work/key" encrypt "$work/plain" "$work/out"
        done
    done
    for t in $tools; do
        name=${t%%=*}
        peak=0
        for f in "$work"/m."$name".*; do [ "$(cat "$f")" -gt $peak ] && peak=$(cat "$f"); done
        set -- $(mbs cat) $(mbs wr) $(mbs "$name.d1") $(mbs "$name.d2") $(mbs "$name.d4") $(mbs "$name.d8") $(mbs "$name.dD") \
            $(mbs "$name.e1") $(mbs "$name.eD") $(mbs emit)
        echo "$k $shape $name $* $peak" | awk '{
            best = $6; for (i = 7; i <= 9; i++) if ($i > best) best = $i;
            printf "%-5s %-14s %-6s %5d %5d %5d %5d %5d %5d %5d %5d %5d %5d | %6.2f %5.2f %5.2f %5.2f %5.1f %5.2f %4dMiB\n",
                $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $10 / best, $10 / $4, $6 / $5, $10 / $5, $10 / $13,
                $12 / $11, ($14 + 1023) / 1024
        }' | tee -a "$work/rows"
    done
    k=$((k + 1))
done
# Geometric means per build of cipher_tool.
awk '{ n[$3]++; b[$3] += log($15); c[$3] += log($16); o[$3] += log($17); w[$3] += log($18); e[$3] += log($19);
        x[$3] += log($20); d[$3] += log($6 / $13) }
    END { for (t in n) printf "%s: geometric means dD/best %.2f, dD/cat %.2f, d1/wr %.2f, dD/wr %.2f, d1/emitted %.1f, dD/emitted %.1f, eD/e1 %.2f\n",
          t, exp(b[t] / n[t]), exp(c[t] / n[t]), exp(o[t] / n[t]), exp(w[t] / n[t]), exp(d[t] / n[t]), exp(e[t] / n[t]),
          exp(x[t] / n[t]) }' "$work/rows"
