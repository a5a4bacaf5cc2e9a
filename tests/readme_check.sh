#!/bin/sh
# The README's commands run as written, as a newcomer runs them: on a fresh
# copy of the source tree, from its top, with HOME in the test's folder, every
# block of commands that the line "<!-- run by tests/readme_check.sh -->"
# marks (the whole quick start among them), in the order they stand, one
# after another in one bash. A block marked "... where TOOL is installed"
# is left out, saying so, when TOOL is missing. The one change: the build
# runs on two jobs, since the tests share the machine.
# Usage: readme_check.sh SOURCE_DIR
set -eu
src=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export TMPDIR="$tmp" HOME="$tmp/home"
clone=$tmp/clone
mkdir "$HOME" "$clone"

fail() {
    echo "$*"
    exit 1
}

# The files of a fresh clone, as the working tree holds them: those under
# version control and new ones not ignored; without version control,
# everything but the build and out/.
if [ "$(git -C "$src" rev-parse --show-toplevel 2>/dev/null)" = "$src" ]; then
    git -C "$src" ls-files --cached --others --exclude-standard |
        while IFS= read -r f; do [ ! -e "$src/$f" ] || printf '%s\n' "$f"; done >"$tmp/files"
    tar -C "$src" --verbatim-files-from -T "$tmp/files" -cf - | tar -C "$clone" -xf -
else
    tar -C "$src" --exclude=./build --exclude=./out -cf - . | tar -C "$clone" -xf -
fi

awk '
function fail(what) { print "README.md:" NR ": " what > "/dev/stderr"; failed = 1; exit 1 }
/^## / { section = substr($0, 4) }
/^<!-- run by tests\/readme_check\.sh/ {
    if ($0 !~ /^<!-- run by tests\/readme_check\.sh( where [^ ]+ is installed)? -->$/) fail("unknown mark: " $0)
    marked = NR; need = ""
    if (match($0, / where [^ ]+ /)) need = substr($0, RSTART + 7, RLENGTH - 8)
    next
}
marked && /^```sh$/ {
    inside = 1; marked = 0; blocks++
    print "# README.md, line " NR
    if (need != "") print "if command -v " need " >/dev/null 2>&1; then"
    next
}
marked { fail("the mark is not followed by a block of sh commands") }
section == "Quick start" && /^```sh$/ { fail("a block of the quick start that is not marked to be run") }
inside && /^```$/ {
    inside = 0
    if (need != "") print "else echo \"skipped the block: needs " need "\"; fi"
    next
}
inside { print; next }
END { if (!failed && blocks < 4) { print "README.md: only " blocks " marked blocks" > "/dev/stderr"; exit 1 } }
' "$clone/README.md" >"$tmp/marked.sh"
sed 's/cmake --build --preset programs/& -j 2/' "$tmp/marked.sh" >"$tmp/commands.sh"
grep -q 'cmake --build --preset programs -j 2' "$tmp/commands.sh" || fail "README.md: the quick start builds no programs"

if ! (cd "$clone" && bash -ex "$tmp/commands.sh") >"$tmp/log" 2>&1; then
    cat "$tmp/log"
    fail "a command of the README failed"
fi
cat "$tmp/log"

# What the quick start made: a key only its owner reads, the copies that
# its commands compared, the help text, and the installed tree.
[ "$(stat -c %a "$clone/out/my.key")" = 600 ] || fail "out/my.key is not private to its owner"
grep -q '^Manual: man cipher_tool ' "$tmp/log" || fail "cipher_tool --help said nothing of the manual"
# A comparison that fails before "&& echo identical" does not end the run.
[ "$(grep -c '^identical$' "$tmp/log")" = "$(grep -c '&& echo identical$' "$tmp/commands.sh")" ] ||
    fail "not every comparison found the copy identical"
for copy in README.copy README.dec README.copy2; do
    cmp "$clone/README.md" "$clone/out/$copy" || fail "out/$copy differs from README.md"
done
diff -r "$clone/docs" "$clone/out/opened" || fail "out/opened differs from docs"
diff -r "$clone/docs" "$clone/out/restored/docs" || fail "out/restored/docs differs from docs"
grep -q '^<svg ' "$clone/out/my.svg" || fail "out/my.svg is no drawing"
if command -v chromium >/dev/null 2>&1; then
    head -c 4 "$clone/out/bit31.png" | grep -q PNG || fail "Chromium drew no out/bit31.png"
fi
for program in cipher_gen cipher_tool cipher_key; do
    [ -x "$HOME/.local/bin/$program" ] || fail "not installed: ~/.local/bin/$program"
    [ -f "$HOME/.local/share/man/man1/$program.1.gz" ] || fail "not installed: the manual page of $program"
    [ -f "$HOME/.local/share/bash-completion/completions/$program" ] ||
        fail "not installed: the completion of $program"
done
echo "ok: the README's commands"
