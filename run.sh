#!/bin/sh
# Builds the programs and runs the main job on the sample key shipped in
# samples/: cipher_gen derives the key's cipher, prints its shape and writes
# its encoder and decoder into out/; cc builds them, and a file goes through
# them.
set -eu
cd "$(dirname "$0")"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" --target cipher_gen >/dev/null
out=out
mkdir -p "$out"
build/release/gen/cipher_gen samples/sample.key -e "$out/enc.c" -d "$out/dec.c"
cc -O2 "$out/enc.c" -o "$out/enc"
cc -O2 "$out/dec.c" -o "$out/dec"
"$out/enc" README.md "$out/readme.enc"
"$out/dec" "$out/readme.enc" "$out/readme.txt"
cmp README.md "$out/readme.txt"
echo "README.md: $(wc -c <README.md) bytes, encrypted by out/enc: $(wc -c <"$out/readme.enc") bytes, decrypted by out/dec: the same bytes"
