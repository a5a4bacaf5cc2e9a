#!/bin/sh
# The README and the manual pages agree: the README's table of each program's
# messages is the one made from its manual page, every page names the version,
# has a BUGS section and refers to cc(1), gs(1) and the other pages, and the
# README names the version; every page renders without a warning and keeps
# the programs' names whole. Usage: docs_check.sh SOURCE_DIR VERSION
set -eu
src=$1
version=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() {
    echo "$*"
    failed=1
}

cp "$src/README.md" "$tmp/README.md"
ln -s "$src/docs" "$tmp/docs"
sh "$src/docs/message_table.sh" --update "$tmp/README.md"
if ! diff -u "$src/README.md" "$tmp/README.md"; then
    fail "README.md: message tables differ from the manual pages; run docs/message_table.sh --update README.md"
fi

grep -q "^Version $version\. " "$src/README.md" || fail "README.md does not start a line with \"Version $version.\""

pages=$(cd "$src/docs" && ls *.1)
for page in $pages; do
    file=$src/docs/$page
    program=${page%.1}
    grep -qF "<!-- messages of docs/$page: made by docs/message_table.sh -->" "$src/README.md" ||
        fail "README.md has no message table of $program"
    head -n 1 "$file" | grep -q "\"keycipher $version\"" || fail "$page: .TH does not name keycipher $version"
    sed -n '/^\.SH VERSION/,/^\.SH/p' "$file" | grep -qx "keycipher $version" ||
        fail "$page: no VERSION section with keycipher $version"
    grep -q '^\.SH BUGS' "$file" || fail "$page: no BUGS section"
    see_also=$(sed -n '/^\.SH SEE ALSO/,/^\.SH [^S]/p' "$file")
    for other in cc gs $pages; do
        other=${other%.1}
        [ "$other" != "$program" ] || continue
        echo "$see_also" | grep -q "^\.BR $other (1)" || fail "$page: SEE ALSO does not name $other(1)"
    done
done
# Every page renders without a warning on every device and in every locale
# (a terminal in the C locale has no symbols beyond ASCII), and no program
# name is broken at the end of a line, whatever the width.
programs=$(for page in $pages; do printf '%s ' "${page%.1}"; done)
broken_names() {
    awk -v names="$programs" '
    BEGIN { n = split(names, name, " ") }
    {
        if (held != "") {
            first = $1
            for (i = 1; i <= n; i++)
                if (index(held first, name[i]) == 1 && length(held) < length(name[i]))
                    print "\"" held "-\" at the end of line " NR - 1
        }
        held = ""
        # The last word, when a hyphen (ASCII or Unicode) ends the line.
        if (match($0, /[^ (]+(-|\342\200\220)$/)) {
            held = substr($0, RSTART, RLENGTH)
            sub(/(-|\342\200\220)$/, "", held)
        }
    }'
}
if command -v groff >/dev/null 2>&1; then
    for device in ascii latin1 utf8 ps; do
        # groff-base, which man needs, has only the terminals' devices.
        if ! groff -T"$device" </dev/null >/dev/null 2>&1; then
            echo "skipped groff -T$device: not installed"
            continue
        fi
        for page in $pages; do
            LC_ALL=C groff -ww -man -T"$device" "$src/docs/$page" >/dev/null 2>"$tmp/groff.err"
            [ ! -s "$tmp/groff.err" ] || fail "$page on $device: $(cat "$tmp/groff.err")"
        done
    done
else
    echo "skipped groff -ww: groff is not installed"
fi
if command -v man >/dev/null 2>&1; then
    for page in $pages; do
        for locale in C C.UTF-8; do
            for width in 60 65 70 72 75 78 80 90 100 120; do
                LC_ALL=$locale MANWIDTH=$width man -l "$src/docs/$page" >"$tmp/page.txt" 2>"$tmp/man.err"
                [ ! -s "$tmp/man.err" ] || fail "$page, $locale, $width columns: $(cat "$tmp/man.err")"
                broken=$(broken_names <"$tmp/page.txt")
                [ -z "$broken" ] || fail "$page, $locale, $width columns: a program name broken: $broken"
            done
        done
    done
else
    echo "skipped the rendered pages: man is not installed"
fi

[ "$failed" -eq 0 ] && echo "ok: README.md and" $pages
exit "$failed"
