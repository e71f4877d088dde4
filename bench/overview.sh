#!/usr/bin/env bash
# The overview against the check: `cellpost overview` of a generated 1 GB
# file against `cellpost audit` of the same file, both pinned to one CPU,
# in alternation, N times; the overview's peak memory on the 1 GB file
# against a tiny one. Target: the overview within 1.5 times the audit.
#
#   bench/overview.sh [--smoke] [--runs N] [--build-dir DIR] [--work-dir DIR] [--no-build]
#
# Every run is checked: the audit's and the overview's findings and
# sequence position against the generator's summary, and the page's
# segment labels. The generated files live in the work directory (by
# default build/bench/overview-data) and are removed at the end.
set -eu

script_dir=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$script_dir/.." && pwd)
build_dir="$source_dir/build/bench"
work_dir=""
runs=5
smoke=0
build=1

while [ $# -gt 0 ]; do
    case "$1" in
        --smoke) smoke=1 ;;
        --runs) runs=$2; shift ;;
        --build-dir) build_dir=$2; shift ;;
        --work-dir) work_dir=$2; shift ;;
        --no-build) build=0 ;;
        -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "overview.sh: unknown argument: $1" >&2; exit 64 ;;
    esac
    shift
done
case "$build_dir" in /*) ;; *) build_dir="$PWD/$build_dir" ;; esac
case "$work_dir" in /*|"") ;; *) work_dir="$PWD/$work_dir" ;; esac

bytes=1000000000
if [ "$smoke" = 1 ]; then
    bytes=20000000
    runs=1
fi

if [ "$build" = 1 ]; then
    [ -f "$build_dir/CMakeCache.txt" ] || cmake --preset bench -S "$source_dir" -B "$build_dir" >/dev/null
    cmake --build "$build_dir" --target cellpost_cli cellpost-generate cellpost-measure >/dev/null
fi
cellpost="$build_dir/cli/cellpost"
generate="$build_dir/tools/cellpost-generate"
measure="$build_dir/bench/cellpost-measure"
for program in "$cellpost" "$generate" "$measure"; do
    [ -x "$program" ] || { echo "overview.sh: $program is missing" >&2; exit 2; }
done

pinned=""
if command -v taskset >/dev/null 2>&1; then
    # The last CPU this process may run on (under a mask they need not be
    # 0 to nproc-1).
    cpu=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status 2>/dev/null | tr ',' '\n' | tail -n 1 | sed 's/.*-//')
    [ -n "$cpu" ] || cpu=$(($(nproc) - 1))
    taskset -c "$cpu" true 2>/dev/null && pinned="taskset -c $cpu"
fi

[ -n "$work_dir" ] || work_dir="$build_dir/overview-data"
mkdir -p "$work_dir"
cd "$work_dir"
cleanup() { rm -rf big.csv tiny.csv big_overview.html tiny_overview.html Log_files ./*.times ./*.rss measure.out; }
trap cleanup EXIT

failures=0
fail() { echo "WRONG: $*" >&2; failures=$((failures + 1)); }
summary_value() { printf '%s\n' "$2" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
json_value() { printf '%s\n' "$2" | sed -n "s/.*\"$1\": *\(-\{0,1\}[0-9][0-9]*\).*/\1/p"; }

out=""
run_measured() {
    local name=$1
    shift
    rm -f measure.out
    set +e
    out=$("$measure" -o measure.out -- $pinned "$@")
    set -e
    local line
    line=$(cat measure.out)
    summary_value wall_s "$line" >> "$name.times"
    summary_value max_rss_kib "$line" >> "$name.rss"
}
checked() {
    local name=$1 file=$2 summary=$3
    shift 3
    run_measured "$name" "$cellpost" "$@" --quiet --json "$file"
    local result position
    result=$(json_value result "$out")
    position=$(json_value sequence_position "$out")
    [ "$result" = "$(summary_value findings "$summary")" ] ||
        fail "$name of $file: $result findings, expected $(summary_value findings "$summary")"
    [ "$position" = "$(summary_value sequence_position "$summary")" ] ||
        fail "$name of $file: sequence position $position, expected $(summary_value sequence_position "$summary")"
}
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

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
verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.5) ? "met" : "MISSED" }')
printf 'file: %d bytes, %d runs, %s\n' "$bytes" "$runs" "${pinned:-unpinned}"
printf 'cellpost audit     %.3f s (median)   peak %s KiB\n' "$t_audit" "$(sort -n audit.rss | tail -n 1)"
printf 'cellpost overview  %.3f s (median)   peak %s KiB (tiny file: %s KiB)\n' "$t_overview" \
    "$(sort -n overview.rss | tail -n 1)" "$(sort -n tiny_overview.rss | tail -n 1)"
printf 'overview / audit   %s (target <= 1.5: %s)\n' "$ratio" "$verdict"
if [ "$failures" -gt 0 ]; then
    echo "$failures wrong results" >&2
    exit 1
fi
echo "all outputs checked: findings, sequence positions, segment labels"
