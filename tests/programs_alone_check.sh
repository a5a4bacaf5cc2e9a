#!/bin/sh
# The programs build on a machine without GoogleTest and Google Benchmark: a
# configuration with the tests and benchmarks off, where CMake may not find
# either, builds every program, and they run.
# Usage: programs_alone_check.sh SOURCE_DIR
set -eu
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export TMPDIR="$tmp"
cmake -S "$src" -B "$tmp/build" -DCMAKE_BUILD_TYPE=Release -DCIPHER_TESTS=OFF -DCIPHER_BENCH=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$tmp/configure.log" 2>&1 ||
    { cat "$tmp/configure.log"; exit 1; }
cmake --build "$tmp/build" -j 2 >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; exit 1; }
ls "$tmp/build/bin"
summary=$("$tmp/build/bin/cipher_gen" "$src/samples/sample.key")
echo "$summary"
[ "$summary" = "blocksize = 32, rounds = 11 * 8, funcsize = 17" ] || exit 1
printf 'plain\n' > "$tmp/plain"
"$tmp/build/bin/cipher_tool" "$src/samples/sample.key" e "$tmp/plain" "$tmp/sealed"
"$tmp/build/bin/cipher_tool" "$src/samples/sample.key" d "$tmp/sealed" "$tmp/back"
cmp "$tmp/plain" "$tmp/back"
echo "ok: the programs alone"
