#!/bin/sh
# The man page renders without warnings and has a section for every
# subcommand the tool lists.
# Usage: man_page_test.sh TOOL PAGE
set -u
tool=$1
page=$2
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l -Tutf8 "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
    printf 'FAILED: warnings from man:\n%s\n' "$warnings"
    exit 1
fi
text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
status=0
for name in $("$tool" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p'); do
    synopsis=$("$tool" "$name" --help | sed -n 's/^Usage: //p')
    if ! printf '%s\n' "$text" | grep -qF -- "$synopsis"; then
        echo "FAILED: no section '$synopsis' in the man page"
        status=1
    fi
done
exit $status
