#!/usr/bin/env bash
# The overview against the check: `cellpost overview` of a generated 1 GB
# file against `cellpost audit` of the same file, both pinned to one CPU,
# in alternation, N times; the overview's peak memory on the 1 GB file
# against a tiny one. Target: the overview within 1.3 times the audit.
#
#   bench/overview.sh [--smoke] [--runs N] [--build-dir DIR] [--work-dir DIR] [--no-build]
#
# Every run is checked: the audit's and the overview's findings and
# sequence position against the generator's summary, and the page's
# segment labels. The generated files live in the work directory (by
# default build/bench/overview-data) and are removed at the end.
set -eu

name=overview.sh
help_lines=13
data_dir=overview-data
. "$(cd "$(dirname "$0")" && pwd)/one_file.sh"
cleanup() { rm -rf big.csv tiny.csv big_overview.html tiny_overview.html Log_files ./*.times ./*.rss measure.out; }
trap cleanup EXIT
echo "generating $bytes bytes ..."
big=$("$generate" --seed 3 --size "$bytes" --summary big.csv)
tiny=$("$generate" --seed 4 --lines 2000 --summary tiny.csv)
cat big.csv > /dev/null

for _ in $(seq "$runs"); do
    checked audit big.csv "$big" audit
    checked overview big.csv "$big" overview
done
labels=$(grep -o 'class="seg-label"' big_overview.html | wc -l)
[ "$labels" = 27 ] || fail "the page of big.csv has $labels segment labels, expected 27"
checked tiny_overview tiny.csv "$tiny" overview

t_audit=$(median audit.times)
t_overview=$(median overview.times)
ratio=$(awk -v a="$t_overview" -v b="$t_audit" 'BEGIN { printf "%.2f", a / b }')
verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.3) ? "met" : "MISSED" }')
printf 'file: %d bytes, %d runs, %s\n' "$bytes" "$runs" "${pinned:-unpinned}"
printf 'cellpost audit     %.3f s (median)   peak %s KiB\n' "$t_audit" "$(sort -n audit.rss | tail -n 1)"
printf 'cellpost overview  %.3f s (median)   peak %s KiB (tiny file: %s KiB)\n' "$t_overview" \
    "$(sort -n overview.rss | tail -n 1)" "$(sort -n tiny_overview.rss | tail -n 1)"
printf 'overview / audit   %s (target <= 1.3: %s)\n' "$ratio" "$verdict"
if [ "$failures" -gt 0 ]; then
    echo "$failures wrong results" >&2
    exit 1
fi
echo "all outputs checked: findings, sequence positions, segment labels"
