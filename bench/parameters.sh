#!/usr/bin/env bash
# The parameters against the check: `cellpost parameters` of a generated
# 1 GB file of a cell with dynamics against `cellpost audit` of the same
# file, with one thread pinned to one CPU and with eight threads pinned to
# eight, in alternation, N times, and `cellpost split` of it for what
# reading the segment files instead would start from. Target: the
# parameters cost no more than the audit (a second pass of the check) at
# the same thread count. Where Octave and the MEX cellparams are there,
# each run also times cellparams inside Octave (tic/toc, Octave's start-up
# excluded) beside the tool's parameters on one thread. Target: within 10 %
# of them.
#
#   bench/parameters.sh [--smoke] [--runs N] [--build-dir DIR] [--work-dir DIR] [--no-build]
#
# Every run is checked: the audit finds nothing, and the parameters give
# one step for each of the 20 D segments and pulses for the R segments,
# the same steps at one thread and at eight; cellparams gives as many rows.
# The generated files live in the work directory (by default
# build/bench/parameters-data) and are removed at the end.
set -eu

name=parameters.sh
help_lines=19
data_dir=parameters-data
. "$(cd "$(dirname "$0")" && pwd)/one_file.sh"
cleanup() {
    rm -rf big.csv params.csv params.first Log_files Data_exported ./*.times ./*.rss measure.out octave.err
}
trap cleanup EXIT

# The MEX exists only where Octave and Eigen were found.
mex_dir="$build_dir/mex"
if [ "$build" = 1 ]; then
    cmake --build "$build_dir" --target cellpost_octave_cellparams >/dev/null 2>&1 || true
fi
mex_status="skipped: no Octave MEX cellparams in $mex_dir"
command -v octave-cli >/dev/null 2>&1 || mex_status="skipped: octave-cli not found"
[ -f "$mex_dir/cellparams.mex" ] && command -v octave-cli >/dev/null 2>&1 && mex_status=""
echo "generating $bytes bytes ..."
big=$("$generate" --seed 3 --size "$bytes" --dynamic --pulse-off 60 --capacity 10000 --initial-soc 0.9 --summary big.csv)
cat big.csv > /dev/null

# Eight threads run on the last eight CPUs this process may run on.
pinned_one=$pinned
pinned_eight=""
if [ -n "$pinned" ]; then
    eight=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status 2>/dev/null | tr ',' '\n' |
        while IFS=- read -r first last; do seq "$first" "${last:-$first}"; done | tail -n 8 | paste -sd, -)
    [ -n "$eight" ] && taskset -c "$eight" true 2>/dev/null && pinned_eight="taskset -c $eight"
fi

# parameters_checked NAME ARGS...: one measured run of the parameters,
# its steps checked.
parameters_checked() {
    local name=$1
    shift
    run_measured "$name" "$cellpost" parameters "$@" big.csv
    printf '%s\n' "$out" > params.csv
    d_steps=$(grep -c '^[0-9]*,D,' params.csv || true)
    r_pulses=$(grep -c '^[0-9]*,R,' params.csv || true)
    [ "$d_steps" = 20 ] || fail "$name of big.csv: $d_steps D steps, expected 20"
    [ "$r_pulses" -ge 4 ] || fail "$name of big.csv: $r_pulses R pulses, expected 4 or more"
    if [ -f params.first ]; then
        cmp -s params.csv params.first || fail "$name of big.csv: not the steps of the first run"
    else
        cp params.csv params.first
    fi
}

for _ in $(seq "$runs"); do
    pinned=$pinned_one
    checked audit big.csv "$big" audit --threads 1
    parameters_checked parameters --threads 1
    if [ -z "$mex_status" ]; then
        result=$($pinned octave-cli --no-gui --norc --quiet --eval \
            "addpath('$mex_dir'); tic; p = cellparams('big.csv'); t = toc; printf('mex_s=%.6f rows=%d\n', t, numel(p));" \
            2>>octave.err | sed -n 's/^mex_s=/mex_s=/p' | tail -n 1)
        echo "$(summary_value mex_s "$result")" >> mex.times
        [ "$(summary_value rows "$result")" = "$((d_steps + r_pulses))" ] ||
            fail "MEX cellparams of big.csv: $result, expected $((d_steps + r_pulses)) rows $(cat octave.err)"
    fi
    pinned=$pinned_eight
    checked audit8 big.csv "$big" audit --threads 8
    parameters_checked parameters8 --threads 8
done
pinned=$pinned_one
run_measured split "$cellpost" split --quiet big.csv

ratio_of() { awk -v a="$(median "$1.times")" -v b="$(median "$2.times")" 'BEGIN { printf "%.2f", a / b }'; }
verdict_of() { awk -v r="$1" 'BEGIN { print (r <= 1.0) ? "met" : "MISSED" }'; }
ratio=$(ratio_of parameters audit)
ratio8=$(ratio_of parameters8 audit8)
printf 'file: %d bytes, %d runs, one thread: %s, eight: %s\n' "$bytes" "$runs" "${pinned_one:-unpinned}" \
    "${pinned_eight:-unpinned}"
for name in audit parameters audit8 parameters8; do
    printf '%-12s %.3f s (median)   peak %s KiB\n' "$name" "$(median "$name.times")" "$(sort -n "$name.rss" | tail -n 1)"
done
printf '%-12s %.3f s (once)\n' split "$(median split.times)"
printf 'parameters / audit   %s on one thread, %s on eight (target <= 1.0: %s, %s)\n' "$ratio" "$ratio8" \
    "$(verdict_of "$ratio")" "$(verdict_of "$ratio8")"
mex_row cellparams "$mex_status" mex.times "cellpost parameters" parameters.times
if [ "$failures" -gt 0 ]; then
    echo "$failures wrong results" >&2
    exit 1
fi
echo "all outputs checked: findings, sequence positions, D steps and R pulses"
