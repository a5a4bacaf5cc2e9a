#!/bin/sh
# Encrypts and decrypts a large file with cipher_tool and reports the throughput
# and the peak resident memory of each run (from /usr/bin/time -v), beside the
# same runs on a 1 MiB file: memory must not grow with the file. Fails when the
# large runs need more than 1 MiB above the small ones, or when the file does
# not come back unchanged.
#
#   bench/file_throughput.sh [key file, default samples/sample.key] [MiB, default 1024]
#
# Needs three times the file's size below ${TMPDIR:-/tmp}.
set -eu
cd "$(dirname "$0")/.."
key=$(realpath "${1:-samples/sample.key}")
mib=${2:-1024}
tool=$PWD/build/release/bin/cipher_tool

cmake --preset release >/dev/null
cmake --build --preset release --target cipher_tool cipher_gen >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/file-throughput-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs cipher_tool under /usr/bin/time -v; sets seconds and peak_kib.
measure() {
    /usr/bin/time -v "$tool" "$key" "$@" 2>"$work/time" >/dev/null
    peak_kib=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$work/time")
    seconds=$(sed -n 's/^[[:space:]]*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time" |
        awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
}

# One size: encrypts, decrypts, compares; prints one line per run and sets
# encrypt_kib and decrypt_kib.
run_size() {
    size_mib=$1
    head -c "$((size_mib * 1048576))" /dev/urandom >"$work/plain"
    measure encrypt "$work/plain" "$work/sealed"
    encrypt_kib=$peak_kib
    report encrypt
    measure decrypt "$work/sealed" "$work/back"
    decrypt_kib=$peak_kib
    report decrypt
    cmp -s "$work/plain" "$work/back" || { echo "the $size_mib MiB file did not come back unchanged"; exit 1; }
    rm -f "$work/plain" "$work/sealed" "$work/back"
}

report() {
    awk -v run="$1" -v mib="$size_mib" -v s="$seconds" -v kib="$peak_kib" 'BEGIN {
        rate = s > 0 ? sprintf("%8.1f MiB/s", mib / s) : "  too fast to time"
        printf "%-8s %6d MiB  %8.2f s  %s  peak %6d KiB\n", run, mib, s, rate, kib }'
}

echo "cipher_tool with $(build/release/bin/cipher_gen "$key")"
run_size 1
small_encrypt=$encrypt_kib small_decrypt=$decrypt_kib
run_size "$mib"
grown=$((encrypt_kib - small_encrypt > decrypt_kib - small_decrypt ?
    encrypt_kib - small_encrypt : decrypt_kib - small_decrypt))
echo "peak memory grew by $grown KiB from 1 MiB to $mib MiB"
[ "$grown" -le 1024 ] || { echo "memory grows with the file"; exit 1; }
