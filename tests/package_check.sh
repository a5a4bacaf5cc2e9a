#!/bin/sh
# Installs the build into a temporary prefix and unpacks its Debian package
# into a temporary folder, then runs the programs and renders the manual pages
# from each place, and checks what a distribution asks of the package: stripped
# binaries, gzipped manual pages, bash completion (and bash-completion
# suggested), the copyright file made from LICENSE, the changelog, the README,
# and lintian's verdict where lintian is installed.
# Usage: package_check.sh BUILD_DIR SOURCE_DIR VERSION HARDENED STATIC_CXX_RUNTIME PROGRAM...
# (HARDENED: ON when the build has the hardening flags and is optimised, so
# that its C library calls are fortified. STATIC_CXX_RUNTIME: ON when the
# programs carry the C++ runtime, so that neither they nor the package need
# it, while the C library stays shared.)
set -eu
build=$1
src=$2
version=$3
hardened=$4
static_runtime=$5
shift 5
programs=$*
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# cpack and lintian leave their own temporary files: below this folder.
export TMPDIR="$tmp"

fail() {
    echo "$*"
    exit 1
}

check_tree() {
    root=$1
    key=$src/samples/sample.key
    summary=$("$root/bin/cipher_gen" "$key" -d "$tmp/dec.c")
    case $summary in "blocksize = "*) ;; *) fail "cipher_gen in $root printed: $summary" ;; esac
    printf 'a file that goes through the installed programs\n' > "$tmp/plain"
    "$root/bin/cipher_tool" "$key" encrypt "$tmp/plain" "$tmp/sealed"
    "$root/bin/cipher_tool" "$key" decrypt "$tmp/sealed" "$tmp/back"
    cmp "$tmp/plain" "$tmp/back"
    cc -O2 "$tmp/dec.c" -o "$tmp/dec"
    "$tmp/dec" "$tmp/sealed" "$tmp/back2"
    cmp "$tmp/plain" "$tmp/back2"
    "$root/bin/cipher_key" new "$tmp/new.key" >/dev/null
    "$root/bin/cipher_key" check "$tmp/new.key" >/dev/null
    status=0
    "$root/bin/cipher_key" check "$key" >/dev/null || status=$?
    [ "$status" = 2 ] || fail "cipher_key check $key: status $status, not 2 (weak)"
    for program in $programs; do
        [ -x "$root/bin/$program" ] || fail "missing $root/bin/$program"
        page=$root/share/man/man1/$program.1.gz
        [ -f "$page" ] || fail "missing $page"
        gzip -t "$page" || fail "$page is not gzipped"
        if command -v man >/dev/null 2>&1; then
            text=$(MANWIDTH=80 man -l "$page" 2>"$tmp/man.err")
            [ ! -s "$tmp/man.err" ] || { cat "$tmp/man.err"; exit 1; }
            echo "$text" | grep -q "SYNOPSIS" || fail "$page does not render"
        fi
        completion=$root/share/bash-completion/completions/$program
        [ -f "$completion" ] || fail "missing $completion"
        if command -v bash >/dev/null 2>&1; then
            bash -c ". '$completion' && complete -p $program" >/dev/null || fail "$completion does not load"
        fi
    done
    doc=$root/share/doc/keycipher
    # The copyright file holds LICENSE's text, indented, blank lines as " .".
    head -n 1 "$doc/copyright" | grep -q '^Format: ' || fail "$doc/copyright is not machine-readable"
    sed -n '/^Copyright (c)/,$p' "$src/LICENSE" | sed '1d' | sed '/./,$!d' |
        sed 's/^$/./; s/^/ /' > "$tmp/licence"
    sed -n '/^License: /,$p' "$doc/copyright" | sed '1d' > "$tmp/copyright.text"
    cmp "$tmp/licence" "$tmp/copyright.text" || fail "$doc/copyright does not hold LICENSE"
    gzip -dc "$doc/changelog.gz" | head -n 1 | grep -q "^keycipher ($version) " ||
        fail "$doc/changelog.gz does not start with version $version"
    # The manual pages' BUGS send users to this section of the README.
    gzip -dc "$doc/README.md.gz" | grep -q '^## Reporting a fault$' ||
        fail "$doc/README.md.gz has no section \"Reporting a fault\""
    rm -f "$tmp/sealed" "$tmp/back" "$tmp/back2" "$tmp/dec" "$tmp/dec.c" "$tmp/new.key"
    echo "ok: $root"
}

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
check_tree "$tmp/prefix"

if ! command -v cpack >/dev/null 2>&1 || ! command -v dpkg-deb >/dev/null 2>&1; then
    echo "skipped the Debian package: needs cpack and dpkg-deb"
    exit 0
fi
(cd "$build" && cpack -G DEB -B "$tmp/pkg" >/dev/null)
deb=$(ls "$tmp"/pkg/*.deb)
dpkg-deb -f "$deb" Package Version Maintainer Depends Suggests Description
depends=$(dpkg-deb -f "$deb" Depends)
case $depends in *libc6*) ;; *) fail "no computed dependencies: $depends" ;; esac
if [ "$static_runtime" = ON ]; then
    case $depends in *libstdc++*|*libgcc*) fail "the programs carry the C++ runtime, yet the package depends on it: $depends" ;; esac
fi
suggests=$(dpkg-deb -f "$deb" Suggests)
[ "$suggests" = bash-completion ] || fail "the package suggests \"$suggests\", not bash-completion"
dpkg -x "$deb" "$tmp/deb"
check_tree "$tmp/deb/usr"
for program in $programs; do
    if readelf -S "$tmp/deb/usr/bin/$program" | grep -q '\.symtab'; then
        fail "$program is not stripped in the package"
    fi
    needed=$(readelf -d "$tmp/deb/usr/bin/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    case $needed in *libc.so*) ;; *) fail "$program does not load the shared C library: $needed" ;; esac
    if [ "$static_runtime" = ON ]; then
        case $needed in *libstdc++*|*libgcc_s*) fail "$program loads the C++ runtime at its start: $needed" ;; esac
    fi
done

if ! command -v lintian >/dev/null 2>&1; then
    echo "skipped lintian: not installed"
    exit 0
fi
if [ "$hardened" != ON ]; then
    echo "skipped lintian: a build without the hardening flags (such as the sanitizers') or without optimisation (no fortified functions) is no package to ship"
    exit 0
fi
# No error, no warning except about the maintainer's address, and none of
# the information tags that name missing hardening. Status 1 only says that
# errors were found; above that lintian could not check the package.
status=0
lintian -I --tag-display-limit 0 "$deb" > "$tmp/lintian" 2>&1 || status=$?
cat "$tmp/lintian"
[ "$status" -le 1 ] || fail "lintian did not check the package (status $status)"
if grep -E '^(E|W): ' "$tmp/lintian" | grep -Ev '^W: [^ ]+ [a-z-]+ Maintainer ' | grep -q . ||
        grep -q '^I: .* hardening-no-' "$tmp/lintian"; then
    fail "lintian finds fault with the package"
fi
echo "ok: lintian"
