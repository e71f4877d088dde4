#!/bin/sh
# The man page renders without warnings, has its sections, and names the
# options the tool takes: each subcommand's synopsis lists exactly the
# options of its --help, and OPTIONS describes every name of every option.
# Usage: man_page_test.sh TOOL PAGE
set -u
tool=$1
page=$2
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l -Tutf8 "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
    printf 'FAILED: warnings from man:\n%s\n' "$warnings"
    exit 1
fi
# Wide enough that no synopsis wraps.
text=$(LC_ALL=C.UTF-8 MANWIDTH=400 man -l "$page" 2>/dev/null | col -b)
status=0

for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS 'EXIT STATUS' FILES ENVIRONMENT EXAMPLES 'SEE ALSO'; do
    if ! printf '%s\n' "$text" | grep -qx -- "$section"; then
        echo "FAILED: no section $section"
        status=1
    fi
done

# The lines of one section of the rendered page.
section() {
    printf '%s\n' "$text" | sed -n "/^$1\$/,/^[A-Z][A-Z ]*\$/p" | sed '1d;$d'
}

# The names of the options in the "Options:" part of --help, one a line:
# the entries ("  -j,--jobs N  ...") without their continuation lines.
help_options() {
    "$tool" "$@" --help | sed -n '/^Options:/,/^$/p' | sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' '\n'
}

all_help=$(help_options | sort -u)
synopsis=$(section SYNOPSIS)
for name in $("$tool" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p'); do
    all_help=$(printf '%s\n%s\n' "$all_help" "$(help_options "$name")" | sort -u)
    # Each option of the subcommand counts once, by its long name (its
    # short one where it has no long one); --help is listed apart.
    expected=$("$tool" "$name" --help | sed -n '/^Options:/,/^$/p' | sed -n 's/^  \(-[^ ]*\).*/\1/p' |
               awk -F, '{ n = $1; for (i = 1; i <= NF; ++i) if ($i ~ /^--/) n = $i; print n }' |
               grep -vx -- '--help' | sort)
    line=$(printf '%s\n' "$synopsis" | grep -E "^ *cellpost $name( |\$)")
    if [ -z "$line" ]; then
        echo "FAILED: no synopsis of '$name' in the man page"
        status=1
        continue
    fi
    listed=$(printf '%s\n' "$line" | grep -oE '(\[|\|)--?[A-Za-z][A-Za-z-]*' | sed 's/^[[|]//' | sort)
    if [ "$expected" != "$listed" ]; then
        printf 'FAILED: the synopsis of %s lists\n%s\nbut the tool takes\n%s\n' "$name" "$listed" "$expected"
        status=1
    fi
done

described=$(section OPTIONS | grep -E '^ {7}-' | grep -oE '(^|[ ,])--?[A-Za-z][A-Za-z-]*' | sed 's/^[ ,]*//' |
            sort -u)
if [ "$all_help" != "$described" ]; then
    printf 'FAILED: OPTIONS describes\n%s\nbut the tool takes\n%s\n' "$described" "$all_help"
    status=1
fi
exit $status
