#!/bin/sh
# The README and the manual pages agree: the README's table of each program's
# messages is the one made from its manual page, every page names the version,
# has a BUGS section and refers to cc(1), gs(1) and the other pages, and the
# README names the version. Usage: docs_check.sh SOURCE_DIR VERSION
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
[ "$failed" -eq 0 ] && echo "ok: README.md and" $pages
exit "$failed"
