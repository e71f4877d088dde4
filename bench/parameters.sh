#!/usr/bin/env bash
# The parameters against the check: `cellpost parameters` of a generated
# 1 GB file of a cell with dynamics against `cellpost audit` of the same
# file, both pinned to one CPU, in alternation, N times, and `cellpost
# split` of it for what reading the segment files instead would start
# from. Target: the parameters cost no more than the audit (a second pass
# of the check).
#
#   bench/parameters.sh [--smoke] [--runs N] [--build-dir DIR] [--work-dir DIR] [--no-build]
#
# Every run is checked: the audit finds nothing, and the parameters give
# one step for each of the 20 D segments and pulses for the R segments.
# The generated files live in the work directory (by default
# build/bench/parameters-data) and are removed at the end.
set -eu

name=parameters.sh
help_lines=15
data_dir=parameters-data
. "$(cd "$(dirname "$0")" && pwd)/one_file.sh"
cleanup() { rm -rf big.csv params.csv Log_files Data_exported ./*.times ./*.rss measure.out; }
trap cleanup EXIT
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
if [ "$failures" -gt 0 ]; then
    echo "$failures wrong results" >&2
    exit 1
fi
echo "all outputs checked: findings, sequence positions, D steps and R pulses"
