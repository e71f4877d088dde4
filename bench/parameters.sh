#!/usr/bin/env bash
# The parameters against the check: `cellpost parameters` of a generated
# 1 GB file of a cell with dynamics against `cellpost audit` of the same
# file, both pinned to one CPU, in alternation, N times, and `cellpost
# split` of it for what reading the segment files instead would start
# from. Target: the parameters cost no more than the audit (a second pass
# of the check). Where Octave and the MEX cellparams are there, each run
# also times cellparams inside Octave (tic/toc, Octave's start-up
# excluded) beside the tool's parameters. Target: within 10 % of them.
#
#   bench/parameters.sh [--smoke] [--runs N] [--build-dir DIR] [--work-dir DIR] [--no-build]
#
# Every run is checked: the audit finds nothing, and the parameters give
# one step for each of the 20 D segments and pulses for the R segments;
# cellparams gives as many rows.
# The generated files live in the work directory (by default
# build/bench/parameters-data) and are removed at the end.
set -eu

name=parameters.sh
help_lines=17
data_dir=parameters-data
. "$(cd "$(dirname "$0")" && pwd)/one_file.sh"
cleanup() { rm -rf big.csv params.csv Log_files Data_exported ./*.times ./*.rss measure.out octave.err; }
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

for _ in $(seq "$runs"); do
    checked audit big.csv "$big" audit
    run_measured parameters "$cellpost" parameters big.csv
    printf '%s\n' "$out" > params.csv
    d_steps=$(grep -c '^[0-9]*,D,' params.csv || true)
    r_pulses=$(grep -c '^[0-9]*,R,' params.csv || true)
    [ "$d_steps" = 20 ] || fail "parameters of big.csv: $d_steps D steps, expected 20"
    [ "$r_pulses" -ge 4 ] || fail "parameters of big.csv: $r_pulses R pulses, expected 4 or more"
    if [ -z "$mex_status" ]; then
        result=$($pinned octave-cli --no-gui --norc --quiet --eval \
            "addpath('$mex_dir'); tic; p = cellparams('big.csv'); t = toc; printf('mex_s=%.6f rows=%d\n', t, numel(p));" \
            2>>octave.err | sed -n 's/^mex_s=/mex_s=/p' | tail -n 1)
        echo "$(summary_value mex_s "$result")" >> mex.times
        [ "$(summary_value rows "$result")" = "$((d_steps + r_pulses))" ] ||
            fail "MEX cellparams of big.csv: $result, expected $((d_steps + r_pulses)) rows $(cat octave.err)"
    fi
done
run_measured split "$cellpost" split --quiet big.csv

t_audit=$(median audit.times)
t_parameters=$(median parameters.times)
ratio=$(awk -v a="$t_parameters" -v b="$t_audit" 'BEGIN { printf "%.2f", a / b }')
verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.0) ? "met" : "MISSED" }')
printf 'file: %d bytes, %d runs, %s\n' "$bytes" "$runs" "${pinned:-unpinned}"
printf 'cellpost audit       %.3f s (median)   peak %s KiB\n' "$t_audit" "$(sort -n audit.rss | tail -n 1)"
printf 'cellpost parameters  %.3f s (median)   peak %s KiB\n' "$t_parameters" "$(sort -n parameters.rss | tail -n 1)"
printf 'cellpost split       %.3f s (once)\n' "$(median split.times)"
printf 'parameters / audit   %s (target <= 1.0: %s)\n' "$ratio" "$verdict"
if [ -z "$mex_status" ]; then
    t_mex=$(median mex.times)
    percent=$(awk -v a="$t_mex" -v b="$t_parameters" 'BEGIN { printf "%+.1f", (a / b - 1) * 100 }')
    verdict=$(awk -v a="$t_mex" -v b="$t_parameters" 'BEGIN { print (a <= 1.10 * b) ? "met" : "MISSED" }')
    printf 'Octave MEX cellparams: %.3f s inside Octave (tic/toc), cellpost parameters %.3f s in the same runs: %s%% (target <= +10%%: %s)\n' \
        "$t_mex" "$t_parameters" "$percent" "$verdict"
else
    echo "Octave MEX cellparams: $mex_status"
fi
if [ "$failures" -gt 0 ]; then
    echo "$failures wrong results" >&2
    exit 1
fi
echo "all outputs checked: findings, sequence positions, D steps and R pulses"
