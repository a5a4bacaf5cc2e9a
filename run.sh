#!/bin/sh
# Builds the programs and runs the main job on the sample key shipped in
# samples/: cipher_gen derives the key's cipher, prints its shape and draws it
# into out/sample.ps (rendered to out/sample.png where Ghostscript is
# installed) and writes its diffusion test, cipher_tool encrypts this
# project's README into out/ and decrypts it again, and the diffusion test is
# built and run.
set -eu
cd "$(dirname "$0")"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" --target cipher_gen cipher_tool >/dev/null
out=out
mkdir -p "$out"
build/release/gen/cipher_gen samples/sample.key -g "$out/sample.ps" -t "$out/difftest.c"
if command -v gs >/dev/null 2>&1; then
    gs -q -dSAFER -dBATCH -dNOPAUSE -sPAPERSIZE=letter -sDEVICE=png16m -r100 \
        -sOutputFile="$out/sample.png" "$out/sample.ps" && echo "drawing: $out/sample.png"
else
    echo "drawing: $out/sample.ps (install ghostscript to render it)"
fi
build/release/tool/cipher_tool samples/sample.key encrypt README.md "$out/README.md.enc"
build/release/tool/cipher_tool samples/sample.key decrypt "$out/README.md.enc" "$out/README.md"
cmp README.md "$out/README.md" && echo "README.md -> $out/README.md.enc -> $out/README.md: identical"
# The cipher's diffusion test: two threads for one second.
cc -O2 -o "$out/difftest" "$out/difftest.c" -lm -pthread
"$out/difftest" 2 1
