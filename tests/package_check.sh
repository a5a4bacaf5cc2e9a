#!/bin/sh
# Installs the build into a temporary prefix and unpacks its Debian package
# into a temporary folder, then runs the programs and renders their manual
# pages from each place. Usage: package_check.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

check_tree() {
    root=$1
    key=$src/samples/sample.key
    summary=$("$root/bin/cipher_gen" "$key" -d "$tmp/dec.c")
    case $summary in "blocksize = "*) ;; *) echo "cipher_gen in $root printed: $summary"; exit 1 ;; esac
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
    [ "$status" = 2 ] || { echo "cipher_key check $key: status $status, not 2 (weak)"; exit 1; }
    for page in cipher_gen cipher_tool cipher_key; do
        file=$root/share/man/man1/$page.1
        [ -f "$file" ] || { echo "missing $file"; exit 1; }
        if command -v man >/dev/null 2>&1; then
            text=$(MANWIDTH=80 man -l "$file" 2>"$tmp/man.err")
            [ ! -s "$tmp/man.err" ] || { cat "$tmp/man.err"; exit 1; }
            echo "$text" | grep -q "SYNOPSIS" || { echo "$file does not render"; exit 1; }
        fi
    done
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
dpkg-deb -f "$deb" Package Version Depends Description
depends=$(dpkg-deb -f "$deb" Depends)
case $depends in *libc6*) ;; *) echo "no computed dependencies: $depends"; exit 1 ;; esac
dpkg -x "$deb" "$tmp/deb"
check_tree "$tmp/deb/usr"
