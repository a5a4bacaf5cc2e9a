#!/bin/sh
# Builds the programs and runs the main job on the sample key shipped in
# samples/: cipher_gen derives the key's cipher, prints its shape and draws it
# into out/sample.ps, which is rendered to out/sample.png where Ghostscript is
# installed.
set -eu
cd "$(dirname "$0")"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" --target cipher_gen >/dev/null
out=out
mkdir -p "$out"
build/release/gen/cipher_gen samples/sample.key -g "$out/sample.ps"
if command -v gs >/dev/null 2>&1; then
    gs -q -dSAFER -dBATCH -dNOPAUSE -sPAPERSIZE=letter -sDEVICE=png16m -r100 \
        -sOutputFile="$out/sample.png" "$out/sample.ps" && echo "drawing: $out/sample.png"
else
    echo "drawing: $out/sample.ps (install ghostscript to render it)"
fi
