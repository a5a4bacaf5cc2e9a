#!/bin/sh
# The README's table of a program's messages and exit statuses, made from the
# MESSAGES section of its manual page, so that the two never differ.
#
#   docs/message_table.sh docs/PROGRAM.1      prints the table
#   docs/message_table.sh --update README.md  rewrites every table in it
#
# In the README a table stands between the lines
#   <!-- messages of docs/PROGRAM.1: made by docs/message_table.sh -->
#   <!-- end of messages -->
# In the manual page every entry of MESSAGES is a .TP paragraph: its tag is
# the message (bold or roman parts are its text, italic parts stand for what
# is filled in; a tag that is italic alone describes the message), its body
# says when it is printed, and after a .br its last line gives the exit
# status as "Exit status: ...".
set -eu

table() {
    awk '
    function fail(what) { print FILENAME ": " what > "/dev/stderr"; failed = 1; exit 1 }
    # The words of a macro line, with "quoted words" kept whole.
    function split_words(line, words,    n, word, quoted, i, c) {
        n = 0; word = ""; quoted = 0; inword = 0
        for (i = 1; i <= length(line); i++) {
            c = substr(line, i, 1)
            if (c == "\"") { quoted = !quoted; inword = 1; continue }
            if (c == " " && !quoted) { if (inword) words[++n] = word; word = ""; inword = 0; continue }
            word = word c; inword = 1
        }
        if (inword) words[++n] = word
        return n
    }
    function unescape(s) {
        gsub(/\\\(dq/, "\"", s); gsub(/\\-/, "-", s); gsub(/\\&/, "", s)
        gsub(/\\\(mu/, "x", s); gsub(/\\e/, "\\", s); gsub(/\\\(em/, "-", s)
        gsub(/\|/, "\\|", s)
        return s
    }
    # Inline font changes: italic as *text*, bold as `text`.
    function inline(s,    out, font, i, c) {
        out = ""; font = "R"
        while ((i = index(s, "\\f")) > 0) {
            out = out substr(s, 1, i - 1); c = substr(s, i + 2, 1); s = substr(s, i + 3)
            if (font == "I") out = out "*"; else if (font == "B") out = out "`"
            font = (c == "P") ? "R" : c
            if (font == "I") out = out "*"; else if (font == "B") out = out "`"
        }
        return out s
    }
    # A line of the body as markdown.
    function prose(line,    n, words, fonts, i, f, out) {
        if (line !~ /^\./) return unescape(inline(line))
        n = split_words(substr(line, index(line " ", " ") + 1), words)
        fonts = substr(line, 2, index(line " ", " ") - 2)
        if (fonts !~ /^(B|I|R|BR|RB|IR|RI|BI|IB)$/) fail("unknown request in MESSAGES: " line)
        out = ""
        for (i = 1; i <= n; i++) {
            f = (length(fonts) == 1 && i > 0) ? fonts : substr(fonts, (i - 1) % 2 + 1, 1)
            if (length(fonts) == 1) out = out (i > 1 ? " " : "")
            if (f == "I") out = out "*" words[i] "*"
            else if (f == "B") out = out "`" words[i] "`"
            else out = out words[i]
        }
        return unescape(out)
    }
    # The tag as the message: `text <placeholder> text`, or a description.
    function message(line,    n, words, fonts, i, f, out, all_italic) {
        if (line !~ /^\./) return "`" unescape(line) "`"
        n = split_words(substr(line, index(line " ", " ") + 1), words)
        fonts = substr(line, 2, index(line " ", " ") - 2)
        if (fonts !~ /^(B|I|R|BR|RB|IR|RI|BI|IB)$/) fail("unknown request in a message: " line)
        out = ""; all_italic = 1
        for (i = 1; i <= n; i++) {
            f = length(fonts) == 1 ? fonts : substr(fonts, (i - 1) % 2 + 1, 1)
            if (length(fonts) == 1 && i > 1) out = out " "
            if (f == "I") out = out "<" words[i] ">"; else { out = out words[i]; all_italic = 0 }
        }
        if (all_italic) { gsub(/[<>]/, "", out); return unescape(out) }
        return "`" unescape(out) "`"
    }
    function flush() {
        if (tag == "") return
        if (status == "") fail("no \"Exit status:\" line for " tag)
        print "| " tag " | " when " | " status " |"
        tag = ""; when = ""; status = ""
    }
    /^\.SH / { if (section) { flush(); done = 1 } section = ($0 == ".SH MESSAGES"); next }
    !section || done { next }
    /^\.TP/ { flush(); want_tag = 1; next }
    want_tag { tag = message($0); want_tag = 0; after_br = 0; next }
    tag == "" { next }
    /^\.br/ { after_br = 1; next }
    after_br {
        s = prose($0)
        if (s !~ /^Exit status: /) fail("the line after .br is not \"Exit status: ...\": " $0)
        status = substr(s, 14); sub(/\.$/, "", status); next
    }
    { s = prose($0); when = when (when == "" ? "" : " ") s }
    END {
        if (failed) exit 1
        if (section && !done) flush()
    }
    BEGIN { print "| Message | When | Exit status |"; print "|---|---|---|" }
    ' "$1"
}

if [ "${1:-}" = "--update" ]; then
    readme=$2
    dir=$(dirname "$readme")
    out=$(mktemp "$readme.XXXXXX")
    trap 'rm -f "$out"' EXIT
    skipping=0
    while IFS= read -r line || [ -n "$line" ]; do
        case $line in
            "<!-- messages of "*": made by docs/message_table.sh -->")
                printf '%s\n' "$line" >> "$out"
                page=${line#"<!-- messages of "}
                page=${page%": made by docs/message_table.sh -->"}
                table "$dir/$page" >> "$out"
                skipping=1
                ;;
            "<!-- end of messages -->")
                printf '%s\n' "$line" >> "$out"
                skipping=0
                ;;
            *)
                [ "$skipping" -eq 1 ] || printf '%s\n' "$line" >> "$out"
                ;;
        esac
    done < "$readme"
    cat "$out" > "$readme"
    exit 0
fi
table "$1"
