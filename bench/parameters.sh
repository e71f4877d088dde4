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
        -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "parameters.sh: unknown argument: $1" >&2; exit 64 ;;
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
    [ -x "$program" ] || { echo "parameters.sh: $program is missing" >&2; exit 2; }
done

pinned=""
if command -v taskset >/dev/null 2>&1; then
    # The last CPU this process may run on (under a mask they need not be
    # 0 to nproc-1).
    cpu=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status 2>/dev/null | tr ',' '\n' | tail -n 1 | sed 's/.*-//')
    [ -n "$cpu" ] || cpu=$(($(nproc) - 1))
    taskset -c "$cpu" true 2>/dev/null && pinned="taskset -c $cpu"
fi

[ -n "$work_dir" ] || work_dir="$build_dir/parameters-data"
mkdir -p "$work_dir"
cd "$work_dir"
cleanup() { rm -rf big.csv params.csv Log_files Data_exported ./*.times ./*.rss measure.out; }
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
