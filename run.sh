#!/bin/sh
# Builds the programs and runs the main job on the sample key shipped in
# samples/: cipher_gen derives the key's cipher and prints its shape, and
# cipher_tool encrypts this project's README into out/ and decrypts it again.
set -eu
cd "$(dirname "$0")"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" --target cipher_gen cipher_tool >/dev/null
out=out
mkdir -p "$out"
build/release/gen/cipher_gen samples/sample.key
build/release/tool/cipher_tool samples/sample.key encrypt README.md "$out/README.md.enc"
build/release/tool/cipher_tool samples/sample.key decrypt "$out/README.md.enc" "$out/README.md"
cmp README.md "$out/README.md" && echo "README.md -> $out/README.md.enc -> $out/README.md: identical"
