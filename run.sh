#!/bin/sh
# Builds the programs and runs the main job on the sample key shipped in
# samples/: cipher_gen derives the key's cipher, prints its shape, writes its
# encoder, decoder and diffusion test into out/ and draws it into
# out/sample.ps (rendered to out/sample.png where Ghostscript is installed);
# cc builds the encoder and the decoder, this project's README crosses
# between them and cipher_tool both ways, and the diffusion test is built and
# run.
set -eu
cd "$(dirname "$0")"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" --target cipher_gen cipher_tool >/dev/null
out=out
mkdir -p "$out"
build/release/bin/cipher_gen samples/sample.key -e "$out/enc.c" -d "$out/dec.c" -g "$out/sample.ps" -t "$out/difftest.c"
if command -v gs >/dev/null 2>&1; then
    gs -q -dSAFER -dBATCH -dNOPAUSE -sPAPERSIZE=letter -sDEVICE=png16m -r100 \
        -sOutputFile="$out/sample.png" "$out/sample.ps" && echo "drawing: $out/sample.png"
else
    echo "drawing: $out/sample.ps (install ghostscript to render it)"
fi
cc -O2 "$out/enc.c" -o "$out/enc"
cc -O2 "$out/dec.c" -o "$out/dec"
tool=build/release/bin/cipher_tool
"$out/enc" README.md "$out/README.md.enc"
"$tool" samples/sample.key decrypt "$out/README.md.enc" "$out/README.md"
cmp README.md "$out/README.md" && echo "README.md -> $out/enc -> cipher_tool decrypt: identical"
"$tool" samples/sample.key encrypt README.md "$out/README.md.tool"
"$out/dec" "$out/README.md.tool" "$out/README.md.dec"
cmp README.md "$out/README.md.dec" && echo "README.md -> cipher_tool encrypt -> $out/dec: identical"
# The cipher's diffusion test: two threads for one second.
cc -O2 -o "$out/difftest" "$out/difftest.c" -lm -pthread
"$out/difftest" 2 1
