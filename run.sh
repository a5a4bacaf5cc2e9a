#!/bin/sh
# Builds the programs and runs the main job on the sample key shipped in
# samples/: cipher_gen derives the key's cipher, prints its shape, writes its
# encoder and decoder into out/, which cc builds and a file goes through, and
# draws it into out/sample.ps, rendered to out/sample.png where Ghostscript is
# installed.
set -eu
cd "$(dirname "$0")"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" --target cipher_gen >/dev/null
out=out
mkdir -p "$out"
build/release/gen/cipher_gen samples/sample.key -e "$out/enc.c" -d "$out/dec.c" -g "$out/sample.ps"
cc -O2 "$out/enc.c" -o "$out/enc"
cc -O2 "$out/dec.c" -o "$out/dec"
# The file sent through is the encoder's own source.
"$out/enc" "$out/enc.c" "$out/enc.c.enc"
"$out/dec" "$out/enc.c.enc" "$out/enc.c.dec"
cmp "$out/enc.c" "$out/enc.c.dec"
echo "$out/enc.c: $(wc -c <"$out/enc.c") bytes; encrypted by $out/enc: $(wc -c <"$out/enc.c.enc") bytes; decrypted by $out/dec: the same bytes"
if command -v gs >/dev/null 2>&1; then
    gs -q -dSAFER -dBATCH -dNOPAUSE -sPAPERSIZE=letter -sDEVICE=png16m -r100 \
        -sOutputFile="$out/sample.png" "$out/sample.ps" && echo "drawing: $out/sample.png"
else
    echo "drawing: $out/sample.ps (install ghostscript to render it)"
fi
