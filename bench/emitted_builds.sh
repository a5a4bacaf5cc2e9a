# Sourced by the benchmark scripts. emitted_builds SOURCE PREFIX builds the
# emitted C program SOURCE with each compiler the machine has (cc -O2, then
# gcc and clang -O3 -march=native) into PREFIX0, PREFIX1, ... and prints
# their paths, one a line.
emitted_builds() {
    n=0
    for cc in "cc -O2" "gcc -O3 -march=native" "clang -O3 -march=native"; do
        command -v "${cc%% *}" >/dev/null || continue
        $cc -o "$2$n" "$1" || return 1
        echo "$2$n"
        n=$((n + 1))
    done
}

# check_decoders "BUILDS" SEALED PLAIN OUT runs each decoder of BUILDS on
# SEALED into OUT (which also puts the files in the page cache) and fails
# unless every one gives PLAIN.
check_decoders() {
    for exe in $1; do
        "$exe" "$2" "$4"
        cmp -s "$4" "$3" || { echo "the emitted decoder $exe differs"; return 1; }
    done
}
