#!/bin/sh
# Runs the test suite under valgrind's memcheck: each test program in-process
# (the out-of-memory paths among them), and inside it every run of cipher_gen
# and cipher_tool that the command-line tests make, each under a memcheck of
# its own. Fails on any memory error and on any definite or indirect leak.
#
# Left out: the long crossings of files with the emitted programs and with
# other hosts, whose runs of cipher_tool repeat what the command-line tests
# cover; the engine's encryption of many keys on every path; and the many-key
# runs of the generated code (see below).
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
skipped='*EngineFilesEqualTheReferenceFiles*:*CrossBuild.*:Arm64.*:*EmittedCodecCrossing*:*EmittedCodecCompilers*'
skipped="$skipped:*EmittedCodecBigEndian*:*EmittedCodecWindows*"
# Code generated at run time is translated anew by valgrind for every cipher,
# which makes the many-key runs of the generated paths take the better part
# of an hour; the hand-made ciphers of the scalar generated path, those of
# the loop over the passes (PassLoop) and every operator pair on each
# generated path stay in.
skipped="$skipped:*DerivedCiphersMatchTheReference/native*:*EdgeConstantsMatchTheReference/native_native_avx2*"
skipped="$skipped:*EdgeConstantsMatchTheReference/native_passes*"
# The grouped encryption code of these two-word ciphers exhausts valgrind's
# own translation storage (it stops with "VEX temporary storage exhausted");
# the grouped code of every block length and of the edge constants stays in.
skipped="$skipped:*EveryOperatorPairMatchesTheReference/native_grouped*"
# So does the lane code of the long chain-heavy ciphers that check the
# reassociated programs on every path; the optimised and sanitized runs keep
# them, and the operator pairs of every path stay in here.
skipped="$skipped:*LongChainsOfXorAndSumsMatchTheReference*"
# The same holds for the quality tests that search keys by measuring each,
# for the slow judge of the quality test, which walks the reference cipher
# over millions of blocks, and for the tests that measure a good key in
# process: its test takes every sample, some hundred million blocks.
skipped="$skipped:CipherKey.Keys*:KeyQuality.TheDiffusionMap*:KeyQuality.EveryStage*"
skipped="$skipped:SvgDrawing.TheMapShows*:SvgDrawing.TheMapMarks*"

cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# -q leaves a log empty unless memcheck has something to report.
# --vgdb=no: a run that a test kills leaves no gdb pipes behind in /tmp.
memcheck="valgrind -q --vgdb=no --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
--errors-for-leak-kinds=definite,indirect --log-file=$logs/%p.memcheck"
export CIPHER_TEST_WRAPPER="$memcheck" memcheck logs skipped

printf '%s\n' build/release/tests/*_test | xargs -P "$jobs" -I {} sh -c '
    name=$(basename "$1")
    if $memcheck "$1" --gtest_brief=1 --gtest_filter="-$skipped" >"$logs/$name.out" 2>&1; then
        echo "== $name: passed"
    else
        echo "== $name: FAILED"
        mv "$logs/$name.out" "$logs/$name.failed"
    fi' sh {}

status=0
for out in "$logs"/*.failed "$logs"/*.memcheck; do
    [ -s "$out" ] || continue
    status=1
    echo "== $(basename "$out")"
    tail -n 60 "$out"
done
[ "$status" -eq 0 ] && echo "== no memory error and no leak"
exit "$status"
