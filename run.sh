#!/bin/sh
# Builds the programs and runs the main job on the sample key shipped in
# samples/: cipher_gen derives the key's cipher and prints its shape.
set -eu
cd "$(dirname "$0")"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" --target cipher_gen >/dev/null
out=out
mkdir -p "$out"
build/release/gen/cipher_gen samples/sample.key
# The diffusion test of the same cipher: two threads for one second.
build/release/gen/cipher_gen samples/sample.key -t "$out/difftest.c" >/dev/null
cc -O2 -o "$out/difftest" "$out/difftest.c" -lm -pthread
"$out/difftest" 2 1
