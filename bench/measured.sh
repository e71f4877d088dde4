# The measuring helpers of every bench script: a count of wrong results,
# the values of the wrapper's summary line and of a JSON line, one measured
# run, and the median of its times. Sourced after the script sets `measure`
# (the wrapper program) and `pinned` (its CPU pinning, or empty).

failures=0
fail() {
    echo "WRONG: $*" >&2
    failures=$((failures + 1))
}

# summary_value KEY SUMMARY-LINE
summary_value() { printf '%s\n' "$2" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
# json_value KEY JSON-LINE
json_value() { printf '%s\n' "$2" | sed -n "s/.*\"$1\": *\(-\{0,1\}[0-9][0-9]*\).*/\1/p"; }

# run_measured NAME COMMAND...: runs the command under the wrapper; its
# standard output lands in $out, its time in $wall (also appended to
# NAME.times) and its peak memory in $rss (KiB, also appended to NAME.rss).
out=""
wall=0
rss=0
run_measured() {
    local name=$1
    shift
    rm -f measure.out
    set +e
    out=$("$measure" -o measure.out -- $pinned "$@")
    set -e
    local line
    line=$(cat measure.out)
    wall=$(summary_value wall_s "$line")
    rss=$(summary_value max_rss_kib "$line")
    echo "$wall" >> "$name.times"
    echo "$rss" >> "$name.rss"
}

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The MEX function's row: `label` (the MEX function) timed inside Octave
# in `mex_times`, against `tool` (the tool's command) in `tool_times`,
# target within 10 %; `status` instead when it could not be timed.
mex_row() {
    local label=$1 status=$2 mex_times=$3 tool=$4 tool_times=$5
    if [ -n "$status" ]; then
        echo "Octave MEX $label: $status"
        return
    fi
    local t_mex t_tool percent verdict
    t_mex=$(median "$mex_times")
    t_tool=$(median "$tool_times")
    percent=$(awk -v a="$t_mex" -v b="$t_tool" 'BEGIN { printf "%+.1f", (a / b - 1) * 100 }')
    verdict=$(awk -v a="$t_mex" -v b="$t_tool" 'BEGIN { print (a <= 1.10 * b) ? "met" : "MISSED" }')
    printf 'Octave MEX %s: %.3f s inside Octave (tic/toc), %s %.3f s in the same runs: %s%% (target <= +10%%: %s)\n' \
        "$label" "$t_mex" "$tool" "$t_tool" "$percent" "$verdict"
}
