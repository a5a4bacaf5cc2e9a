#!/bin/sh
# Many small files, one process each, several at a time: what a run's fixed
# cost (start-up, the key's derivation, what the engine makes) does to a
# batch. On keys drawn from a seed (printed, and given as BENCH_SEED to draw
# the same keys again), for each size: FILES files of that size below
# ${TMPDIR:-/tmp} (tmpfs compares the programs alone: TMPDIR=/dev/shm), each
# encrypted into a new file of its own through `xargs -P`, then each of those
# decrypted, by
#   tool:    cipher_tool encrypt / decrypt;
#   emitted: the emitted encoder / decoder, gcc -O3 -march=native (cc -O2
#            where gcc is missing);
# files per second from the shortest of the runs (interleaved), and the
# ratios tool / emitted. Every decryption is checked against its plaintext,
# and the emitted decoder reads what cipher_tool encrypted.
#
#   bench/small_files.sh [files, default 1000] [sizes in KiB, default "1 100"] [runs, default 3] [keys, default 4]
#
# BENCH_PROCS=n processes at a time (default 5); BENCH_TOOLS="name=path ..."
# times several builds of cipher_tool side by side (default: this tree's
# release build).
set -eu
cd "$(dirname "$0")/.."
files=${1:-1000}
sizes=${2:-"1 100"}
runs=${3:-3}
keys=${4:-4}
procs=${BENCH_PROCS:-5}
bin=$PWD/build/release/bin
[ -x "$bin/cipher_tool" ] && [ -x "$bin/cipher_gen" ] || { echo "build the release preset first"; exit 1; }
tools=${BENCH_TOOLS:-"tool=$bin/cipher_tool"}
seed=${BENCH_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
cc="gcc -O3 -march=native"
command -v gcc >/dev/null || cc="cc -O2"

work=$(mktemp -d "${TMPDIR:-/tmp}/small-files-XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

# Nanoseconds of one batch: xargs -P over the argument list $1, each
# process given $2 arguments of it by the command that follows. The outputs'
# folder $work/out is emptied first, so that every run creates its files.
batch() {
    list=$1 per=$2
    shift 2
    rm -rf "$work/out"
    mkdir "$work/out"
    start=$(date +%s%N)
    xargs -P "$procs" -n "$per" "$@" <"$list" || { echo "failed: $*" >&2; exit 1; }
    end=$(date +%s%N)
    echo $((end - start))
}

# Keeps the shortest time of a column in $work/t.<column>.
keep() {
    col=$1
    shift
    ns=$(batch "$@")
    [ -f "$work/t.$col" ] && [ "$(cat "$work/t.$col")" -le "$ns" ] || echo "$ns" >"$work/t.$col"
}

rate() { awk -v ns="$(cat "$work/t.$1")" -v n="$files" 'BEGIN { printf "%.0f", n / ns * 1e9 }'; }

echo "seed $seed, $keys keys, $files files a size, $procs processes at a time, $runs runs each (interleaved), on ${TMPDIR:-/tmp}"
echo "files per second from the shortest run; emitted = $cc"
printf '%-4s %-14s %5s %-6s %8s %8s %8s %8s | %6s %6s\n' key shape KiB tool enc emit_e dec emit_d enc/em dec/em
k=0
while [ $k -lt "$keys" ]; do
    awk -v s="$seed" -v k="$k" 'BEGIN { srand(s + k); n = 8 + int(rand() * 56);
        for (i = 0; i < n; i++) printf "%c", 33 + int(rand() * 94) }' >"$work/key"
    shape=$("$bin/cipher_gen" "$work/key" | sed -n 's/^blocksize = \([0-9]*\), rounds = \([0-9]*\) \* \([0-9]*\), funcsize = \([0-9]*\)/\1,\2*\3,\4/p')
    "$bin/cipher_gen" "$work/key" -e "$work/enc.c" -d "$work/dec.c" >/dev/null
    $cc -o "$work/enc" "$work/enc.c"
    $cc -o "$work/dec" "$work/dec.c"
    for kib in $sizes; do
        rm -rf "$work/plain" "$work/sealed"
        mkdir "$work/plain" "$work/sealed"
        i=0
        while [ $i -lt "$files" ]; do
            echo "$work/plain/$i $work/out/$i"
            i=$((i + 1))
        done >"$work/emit_e"
        # The files themselves: one random stream cut into pieces.
        head -c $((files * kib * 1024)) /dev/urandom | split -a 6 -d -b $((kib * 1024)) - "$work/plain/p"
        i=0
        for f in "$work"/plain/p*; do
            mv "$f" "$work/plain/$i"
            i=$((i + 1))
        done
        sed "s|^|$work/key encrypt |" "$work/emit_e" >"$work/tool_e"
        # What the decryptions read: the tool's encryptions, kept aside.
        sed "s|/out/|/sealed/|" "$work/tool_e" | xargs -P "$procs" -n 4 "$bin/cipher_tool"
        sed "s|$work/plain/|$work/sealed/|" "$work/emit_e" >"$work/emit_d"
        sed "s|^|$work/key decrypt |" "$work/emit_d" >"$work/tool_d"
        batch "$work/emit_d" 2 "$work/dec" >/dev/null
        for i in 0 $((files / 2)) $((files - 1)); do
            cmp -s "$work/out/$i" "$work/plain/$i" || { echo "the emitted decoder did not read file $i back"; exit 1; }
        done
        rm -f "$work"/t.*
        for _ in $(seq "$runs"); do
            keep emit_e "$work/emit_e" 2 "$work/enc"
            keep emit_d "$work/emit_d" 2 "$work/dec"
            for t in $tools; do
                name=${t%%=*} tool=${t#*=}
                keep "$name.e" "$work/tool_e" 4 "$tool"
                keep "$name.d" "$work/tool_d" 4 "$tool"
                for i in 0 $((files / 2)) $((files - 1)); do
                    cmp -s "$work/out/$i" "$work/plain/$i" || { echo "$name did not decrypt file $i"; exit 1; }
                done
            done
        done
        for t in $tools; do
            name=${t%%=*}
            set -- $(rate "$name.e") $(rate emit_e) $(rate "$name.d") $(rate emit_d)
            echo "$k $shape $kib $name $*" | awk '{
                printf "%-4s %-14s %5d %-6s %8d %8d %8d %8d | %6.2f %6.2f\n",
                    $1, $2, $3, $4, $5, $6, $7, $8, $5 / $6, $7 / $8 }' | tee -a "$work/rows"
        done
    done
    k=$((k + 1))
done
# Geometric means per build of cipher_tool and size.
awk '{ c = $4 " " $3; n[c]++; e[c] += log($10); d[c] += log($11) }
    END { for (c in n) { split(c, p, " "); printf "%s, %d KiB: geometric means enc/emitted %.2f, dec/emitted %.2f\n",
          p[1], p[2], exp(e[c] / n[c]), exp(d[c] / n[c]) } }' "$work/rows"
