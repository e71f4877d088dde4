#!/usr/bin/env bash
# Whole-process benchmark of the cellpost tool against the floor of any
# line-by-line pass (read() + memchr) and against `cat FILE > copy`.
#
#   bench/run.sh [--smoke] [--runs N] [--cpu N|--no-pin] [--build-dir DIR] [--work-dir DIR]
#                [--no-build] [--keep] [--no-huge]
#
# Builds the tool, the generator, the floor program and the measuring
# wrapper (and the Octave MEX cellaudit when Octave is there), generates a
# 1 GB clean file, a 1 GB file that needs repairs, a tiny file and a 4 GB
# file (skipped, with the reason, when the disk is short), and runs in
# alternation, N times: the floor, `cellpost audit`, the floor again,
# `cellpost split` at the standard position, `cat FILE > copy` and
# `cellpost mend`, all pinned to one CPU (the last one it may run on, or --cpu N) when
# taskset is there; then `cellpost audit`, `cellpost run` and `cellpost
# segments` of the one file with --threads 2, 4 and 8, each pinned to as
# many CPUs (the last ones it may run on). It prints the median and the best times, MB/s, the
# ratios against the floor (mend against cat; sync timed separately), the
# peak resident memory from the process accounting, and the MEX timing
# inside Octave. Beside read+memchr it times the floors of the work itself
# (cellpost-floor): the split floor (the same bytes into as many files, as
# the split writes them), the durable copy-and-replace floor of the mend,
# and the read floor on T threads for the runs on T threads; and the split
# and the run over the files of the run before, against into an empty
# directory. The load average is printed before and after. --no-huge skips
# every file above 1 GB: the 4 GB file and the programme twice.
#
# Every run's output is checked (finding counts, sequence position, segment
# file count, line counts); a wrong result makes the script exit with 1.
# The targets are reported as met or missed and do not change the exit
# status. --smoke runs the same on small files, once, for CI.
set -eu

script_dir=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$script_dir/.." && pwd)
build_dir="$source_dir/build/bench"
work_dir=""
runs=5
smoke=0
build=1
keep=0
cpu=""
pin=1

huge=1

usage() { sed -n '2,29p' "$0" | sed 's/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
    case "$1" in
        --smoke) smoke=1 ;;
        --runs) runs=$2; shift ;;
        --build-dir) build_dir=$2; shift ;;
        --work-dir) work_dir=$2; shift ;;
        --no-build) build=0 ;;
        --cpu) cpu=$2; shift ;;
        --no-pin) pin=0 ;;
        --keep) keep=1 ;;
        --no-huge) huge=0 ;;
        -h|--help) usage; exit 0 ;;
        *) echo "run.sh: unknown argument: $1" >&2; usage >&2; exit 64 ;;
    esac
    shift
done

case "$build_dir" in /*) ;; *) build_dir="$PWD/$build_dir" ;; esac
case "$work_dir" in /*|"") ;; *) work_dir="$PWD/$work_dir" ;; esac

if [ "$smoke" = 1 ]; then
    big_bytes=20000000
    huge_bytes=60000000
    runs=1
else
    big_bytes=1000000000
    huge_bytes=4500000000
fi
tiny_lines=2000
# The batch of item -j: the 1 GB file and this many small files.
if [ "$smoke" = 1 ]; then
    many_count=8
    many_bytes=500000
else
    many_count=40
    many_bytes=25000000
fi

if [ "$build" = 1 ]; then
    if [ ! -f "$build_dir/CMakeCache.txt" ]; then
        cmake --preset bench -S "$source_dir" -B "$build_dir" >/dev/null
    fi
    cmake --build "$build_dir" --target cellpost_cli cellpost-generate cellpost-floor cellpost-measure >/dev/null
    # The MEX exists only where Octave was found.
    cmake --build "$build_dir" --target cellpost_octave_cellaudit >/dev/null 2>&1 || true
fi

cellpost="$build_dir/cli/cellpost"
generate="$build_dir/tools/cellpost-generate"
floor="$build_dir/bench/cellpost-floor"
measure="$build_dir/bench/cellpost-measure"
for program in "$cellpost" "$generate" "$floor" "$measure"; do
    if [ ! -x "$program" ]; then
        echo "run.sh: $program is missing; build it or drop --no-build" >&2
        exit 2
    fi
done

# The CPUs this process may run on, one number a line, from its affinity
# list (such as "4-7,12"): under a mask or in a container they need not be
# 0 to nproc-1. Where the list cannot be read, 0 to nproc-1.
allowed_cpus() {
    local list
    list=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status 2>/dev/null || true)
    if [ -z "$list" ]; then
        seq 0 $(($(nproc) - 1))
        return
    fi
    printf '%s\n' "$list" | tr ',' '\n' | while IFS=- read -r first last; do seq "$first" "${last:-$first}"; done
}
allowed=$(allowed_cpus)

# One CPU for every measured command: the caches stay warm and other work
# on a shared machine disturbs less.
pinned=""
if [ "$pin" = 1 ] && command -v taskset >/dev/null 2>&1; then
    [ -n "$cpu" ] || cpu=$(printf '%s\n' "$allowed" | tail -n 1)
    if taskset -c "$cpu" true 2>/dev/null; then
        pinned="taskset -c $cpu"
    else
        echo "run.sh: cannot pin to CPU $cpu; the commands run unpinned" >&2
    fi
fi

[ -n "$work_dir" ] || work_dir="$build_dir/bench-data"
mkdir -p "$work_dir"
work_dir=$(cd "$work_dir" && pwd)
cd "$work_dir"
cleanup() {
    if [ "$keep" = 0 ]; then
        rm -rf "$work_dir/clean.csv" "$work_dir/twice.csv" "$work_dir/faulty.csv" "$work_dir/mend.csv" "$work_dir/copy.csv" \
               "$work_dir/huge.csv" "$work_dir/tiny.csv" "$work_dir/few.csv" "$work_dir/segmented.csv" \
               "$work_dir/temp.csv" "$work_dir/Data_exported" \
               "$work_dir/Log_files" "$work_dir"/*.log "$work_dir"/*_old.csv "$work_dir/measure.out" \
               "$work_dir"/*.times "$work_dir"/*.rss "$work_dir"/many_*.csv "$work_dir/mend.strace" "$work_dir/octave.err" \
               "$work_dir/floor_split" "$work_dir/replace.csv"
    fi
}
trap cleanup EXIT

. "$script_dir/measured.sh"
best() { sort -n "$1" | head -n 1; }
max_of() { sort -n "$1" | tail -n 1; }

count_segment_files() {
    local stem=$1
    find "Data_exported/${stem}_data_exported" -name "${stem}_segment_*.csv" 2>/dev/null | wc -l | tr -d ' '
}

# CPUs for a run on N threads: the last N this process may run on, or
# none when there are fewer.
cpus_for() {
    local n=$1
    [ "$n" -le "$(printf '%s\n' "$allowed" | wc -l)" ] || return 1
    printf '%s\n' "$allowed" | tail -n "$n" | paste -sd, -
}
# The pin of a run on N threads: its CPUs from cpus_for, or every CPU this
# process may run on when there are fewer than N (the 8-thread audit of the
# large file runs whatever the machine).
threads_pin() {
    local cpus
    cpus=$(cpus_for "$1") || cpus=$(printf '%s\n' "$allowed" | paste -sd, -)
    echo "taskset -c $cpus"
}

# One audit, split or mend of FILE, checked against the generator's summary;
# THREADS (default 1) is the check's --threads.
audit_checked() {
    local name=$1 file=$2 summary=$3 threads=${4:-1}
    local pinned_before=$pinned
    if [ "$threads" -gt 1 ] && [ -n "$pinned" ]; then
        pinned=$(threads_pin "$threads")
    fi
    run_measured "$name" "$cellpost" audit --quiet --json --threads "$threads" "$file"
    pinned=$pinned_before
    local result position
    result=$(json_value result "$out")
    position=$(json_value sequence_position "$out")
    [ "$result" = "$(summary_value findings "$summary")" ] ||
        fail "audit of $file: $result findings, expected $(summary_value findings "$summary")"
    [ "$position" = "$(summary_value sequence_position "$summary")" ] ||
        fail "audit of $file: sequence position $position, expected $(summary_value sequence_position "$summary")"
}

# One overview of FILE into the work directory's ov/, on the CPUs of the
# pin, checked against the generator's summary as the audit is.
overview_checked() {
    local name=$1 file=$2 summary=$3
    rm -rf ov
    run_measured "$name" "$cellpost" overview --quiet --json --output-dir ov "$file"
    [ "$(json_value result "$out")" = "$(summary_value findings "$summary")" ] ||
        fail "overview of $file: $(json_value result "$out") findings, expected $(summary_value findings "$summary")"
    [ "$(json_value sequence_position "$out")" = "$(summary_value sequence_position "$summary")" ] ||
        fail "overview of $file: sequence position $(json_value sequence_position "$out")"
    rm -rf ov
}

# THREADS (default 1): the extraction's threads, whose pass also gathers
# the segment table.
split_checked() {
    local name=$1 file=$2 summary=$3 threads=${4:-1} over=${5:-}
    local stem=${file%.csv}
    local pinned_before=$pinned
    if [ "$threads" -gt 1 ] && [ -n "$pinned" ]; then
        pinned=$(threads_pin "$threads")
    fi
    [ "$over" = over ] || rm -rf Data_exported
    sync
    run_measured "$name" "$cellpost" split --quiet --json --threads "$threads" \
        --position "$(summary_value sequence_position "$summary")" "$file"
    pinned=$pinned_before
    [ "$(json_value result "$out")" = 0 ] || fail "split of $file: result $(json_value result "$out")"
    local files
    files=$(count_segment_files "$stem")
    [ "$files" = "$(summary_value segment_files "$summary")" ] ||
        fail "split of $file: $files segment files, expected $(summary_value segment_files "$summary")"
}

# The repair syncs its copy before the swap. Under strace (only the sync
# calls are stopped, through a seccomp filter) the time spent in them is
# known and taken out of NAME_net.times; without strace the net time is the
# whole time.
have_strace=0
if command -v strace >/dev/null 2>&1 && strace -f --seccomp-bpf -e trace=fsync -o /dev/null true 2>/dev/null; then
    have_strace=1
fi
# `cellpost run` (check, then split at the position found) of FILE.
run_checked() {
    local name=$1 file=$2 summary=$3 threads=$4 over=${5:-}
    local stem=${file%.csv}
    local pinned_before=$pinned
    if [ "$threads" -gt 1 ] && [ -n "$pinned" ]; then
        pinned=$(threads_pin "$threads")
    fi
    [ "$over" = over ] || rm -rf Data_exported
    sync
    run_measured "$name" "$cellpost" run --quiet --json --threads "$threads" "$file"
    pinned=$pinned_before
    local files
    files=$(count_segment_files "$stem")
    [ "$files" = "$(summary_value segment_files "$summary")" ] ||
        fail "run of $file: $files segment files, expected $(summary_value segment_files "$summary")"
}

# `cellpost segments` of FILE on THREADS threads: one CSV row per segment.
segments_checked() {
    local name=$1 file=$2 summary=$3 threads=$4
    local pinned_before=$pinned
    if [ "$threads" -gt 1 ] && [ -n "$pinned" ]; then
        pinned=$(threads_pin "$threads")
    fi
    run_measured "$name" "$cellpost" segments --csv --threads "$threads" "$file"
    pinned=$pinned_before
    local rows
    rows=$(printf '%s\n' "$out" | tail -n +2 | wc -l | tr -d ' ')
    [ "$rows" = "$(summary_value segments "$summary")" ] ||
        fail "segments of $file: $rows rows, expected $(summary_value segments "$summary")"
}

# One mend of FILE, on two CPUs. Under strace, the time of its fsync calls is kept apart
# (NAME_fsync.times, and NAME_net.times without it). With "untraced" it runs
# as a plain process: a file with nothing to mend has nothing to sync, and
# its mend is timed against the audit, which runs without strace as well.
mend_checked() {
    local name=$1 file=$2 traced=$have_strace
    if [ "${3:-}" = untraced ]; then traced=0; fi
    # The mend copies on a thread of its own beside its scan: two CPUs.
    local pinned_before=$pinned
    if [ -n "$pinned" ]; then pinned=$(threads_pin 2); fi
    if [ "$traced" = 1 ]; then
        run_measured "$name" strace -f --seccomp-bpf -e trace=fsync,fdatasync,sync_file_range,syncfs -T \
            -o mend.strace "$cellpost" mend --quiet --json "$file"
        local synced
        synced=$(sed -n 's/.*<\([0-9.]*\)>$/\1/p' mend.strace | awk '{ s += $1 } END { printf "%.6f", s }')
        echo "$synced" >> "${name}_fsync.times"
        awk -v w="$wall" -v s="$synced" 'BEGIN { printf "%.6f\n", w - s }' >> "${name}_net.times"
    else
        run_measured "$name" "$cellpost" mend --quiet --json "$file"
        echo "$wall" >> "${name}_net.times"
        echo 0 >> "${name}_fsync.times"
    fi
    pinned=$pinned_before
    [ "$(json_value result "$out")" = 0 ] || fail "mend of $file: result $(json_value result "$out")"
}

floor_checked() {
    local name=$1 file=$2 summary=$3
    run_measured "$name" "$floor" "$file"
    [ "$(summary_value lines "$out")" = "$(summary_value lines "$summary")" ] ||
        fail "floor of $file: $(summary_value lines "$out") lines, expected $(summary_value lines "$summary")"
}

# The bytes of the segment files of FILE's last split.
segment_bytes() {
    local stem=${1%.csv}
    find "Data_exported/${stem}_data_exported" -name "${stem}_segment_*.csv" -exec cat {} + | wc -c | tr -d ' '
}

# The split floor: as many bytes as the split of FILE writes (BYTES), into
# as many files.
split_floor_checked() {
    local name=$1 file=$2 summary=$3 bytes=$4
    rm -rf floor_split
    mkdir floor_split
    sync
    run_measured "$name" "$floor" --split=floor_split --files="$(summary_value segment_files "$summary")" \
        --write-bytes="$bytes" "$file"
    rm -rf floor_split
    [ "$(summary_value lines "$out")" = "$(summary_value lines "$summary")" ] ||
        fail "split floor of $file: $(summary_value lines "$out") lines, expected $(summary_value lines "$summary")"
}

# The durable copy-and-replace floor, on a copy of FILE made beforehand.
replace_floor_checked() {
    local name=$1 file=$2 summary=$3
    cp "$file" replace.csv
    sync
    run_measured "$name" "$floor" --replace replace.csv
    rm -f replace.csv
    [ "$(summary_value lines "$out")" = "$(summary_value lines "$summary")" ] ||
        fail "copy-and-replace floor of $file: $(summary_value lines "$out") lines, expected $(summary_value lines "$summary")"
}

# The read floor on THREADS threads, pinned as the runs on as many threads.
threads_floor_checked() {
    local name=$1 file=$2 summary=$3 threads=$4
    local pinned_before=$pinned
    if [ -n "$pinned" ]; then pinned=$(threads_pin "$threads"); fi
    run_measured "$name" "$floor" --threads="$threads" "$file"
    pinned=$pinned_before
    [ "$(summary_value lines "$out")" = "$(summary_value lines "$summary")" ] ||
        fail "$threads-thread floor of $file: $(summary_value lines "$out") lines, expected $(summary_value lines "$summary")"
}

load_average() { cut -d ' ' -f 1-3 /proc/loadavg 2>/dev/null || echo "?"; }

free_bytes() { df -Pk "$work_dir" | awk 'NR == 2 { printf "%.0f", $4 * 1024 }'; }

rm -f ./*.times ./*.rss
cores=$(nproc 2>/dev/null || echo "?")
echo "cellpost whole-process benchmark ($( [ "$smoke" = 1 ] && echo smoke || echo full ) run, $runs runs, $cores cores)"
echo "work directory: $work_dir"
load_before=$(load_average)
echo "load average before: $load_before"

# --- the 1 GB files --------------------------------------------------------
need=$((big_bytes * 8))
if [ "$(free_bytes)" -lt "$need" ]; then
    echo "run.sh: $(free_bytes) bytes free in $work_dir, $need needed for the $big_bytes-byte files" >&2
    exit 2
fi
clean=$("$generate" --seed 1 --size "$big_bytes" --summary clean.csv)
faulty=$("$generate" --seed 2 --size "$big_bytes" --faults --summary faulty.csv)
tiny=$("$generate" --seed 3 --lines "$tiny_lines" --faults --summary tiny.csv)
bytes=$(summary_value bytes "$clean")
# The programme twice: a split at the standard position writes the same
# files as of the clean file and may stop reading halfway.
[ "$huge" = 0 ] || cat clean.csv clean.csv > twice.csv
echo "clean file: $bytes bytes, $(summary_value lines "$clean") lines; repair file: $(summary_value bytes "$faulty") bytes, $(summary_value repaired_lines "$faulty") lines to mend"

# Warm the page cache.
"$floor" clean.csv >/dev/null
"$floor" faulty.csv >/dev/null
[ "$huge" = 0 ] || "$floor" twice.csv >/dev/null

for run in $(seq 1 "$runs"); do
    floor_checked floor clean.csv "$clean"
    audit_checked audit clean.csv "$clean"
    overview_checked overview clean.csv "$clean"
    floor_checked floor clean.csv "$clean"
    split_checked split clean.csv "$clean"
    split_floor_checked split_floor clean.csv "$clean" "$(segment_bytes clean.csv)"
    [ "$huge" = 0 ] || split_checked split_twice twice.csv "$clean"
    # Over the files of the split before, against into an empty directory.
    split_checked split_empty clean.csv "$clean"
    split_checked split_over clean.csv "$clean" 1 over
    cp faulty.csv mend.csv
    rm -f copy.csv
    sync
    run_measured cat sh -c 'cat mend.csv > copy.csv'
    run_measured cat_sync sync
    rm -f copy.csv
    sync
    run_measured dd sh -c 'dd if=mend.csv of=copy.csv bs=1M conv=fsync 2>/dev/null'
    rm -f copy.csv
    replace_floor_checked replace_floor faulty.csv "$faulty"
    mend_checked mend mend.csv
    run_measured mend_sync sync
    # A file with nothing to mend is left as it was: against the audit.
    mend_checked mend_clean clean.csv untraced
done
# One file on many threads, against the same floor.
thread_counts=""
for threads in 2 4 8; do
    if cpus_for "$threads" >/dev/null && [ "$threads" -le "$cores" ]; then thread_counts="$thread_counts $threads"; fi
done
for run in $(seq 1 "$runs"); do
    floor_checked floor clean.csv "$clean"
    run_checked run_1 clean.csv "$clean" 1
    run_checked run_over clean.csv "$clean" 1 over
    segments_checked segments_1 clean.csv "$clean" 1
    for threads in $thread_counts; do
        threads_floor_checked "floor_$threads" clean.csv "$clean" "$threads"
        audit_checked "audit_$threads" clean.csv "$clean" "$threads"
        run_checked "run_$threads" clean.csv "$clean" "$threads"
        segments_checked "segments_$threads" clean.csv "$clean" "$threads"
        if [ "$threads" = 2 ] || [ "$threads" = 8 ]; then split_checked "split_$threads" clean.csv "$clean" "$threads"; fi
    done
done
rm -rf Data_exported

# Many files at once (-j), the 1 GB file among them: -j and --threads share
# the cores, so the large file's check takes the cores the small ones free.
# A run of the batch splits every file too: a large file's extraction takes
# its ranges only when the cores for them are to be had.
batch_checked() {
    local name=$1 jobs=$2 command=${3:-audit}
    local pinned_before=$pinned
    if [ "$jobs" -gt 1 ] && [ -n "$pinned" ]; then
        pinned=$(threads_pin "$jobs")
    fi
    rm -rf Data_exported
    run_measured "$name" "$cellpost" "$command" --quiet --json -j "$jobs" clean.csv many_*.csv
    pinned=$pinned_before
    rm -rf Data_exported
    local results
    results=$(printf '%s\n' "$out" | grep -c '"result": 0,' || true)
    [ "$results" = "$((many_count + 1))" ] || fail "$command -j $jobs: $results clean results, expected $((many_count + 1))"
}
batch_jobs=""
if cpus_for 8 >/dev/null && [ "$cores" -ge 8 ]; then
    for i in $(seq 1 "$many_count"); do
        "$generate" --seed "$((100 + i))" --size "$many_bytes" "many_$i.csv" >/dev/null
    done
    cat many_*.csv >/dev/null
    batch_jobs=8
    for run in $(seq 1 "$runs"); do
        batch_checked batch_1 1
        batch_checked batch_8 8
        batch_checked batch_run_1 1 run
        batch_checked batch_run_8 8 run
    done
    rm -f many_*.csv
fi

# The mended file keeps only the findings that the repair does not touch.
after=$("$cellpost" audit --quiet --json mend.csv || true)
[ "$(json_value result "$after")" = "$(summary_value findings_after_repair "$faulty")" ] ||
    fail "audit after mend: $(json_value result "$after") findings, expected $(summary_value findings_after_repair "$faulty")"

# --- Octave MEX ------------------------------------------------------------
mex_dir="$build_dir/mex"
mex_status="skipped: no Octave MEX in $mex_dir"
if ! command -v octave-cli >/dev/null 2>&1; then
    mex_status="skipped: octave-cli not found"
elif [ -f "$mex_dir/cellaudit.mex" ]; then
    mex_status=""
    for run in $(seq 1 "$runs"); do
        result=$($pinned octave-cli --no-gui --norc --quiet --eval \
            "addpath('$mex_dir'); tic; [n, p] = cellaudit('clean.csv', 'f', 'mex.log'); t = toc; printf('mex_s=%.6f result=%d position=%d\n', t, n, p);" 2>>octave.err |
            sed -n 's/^mex_s=/mex_s=/p' | tail -n 1)
        echo "$(summary_value mex_s "$result")" >> mex.times
        [ "$(summary_value result "$result")" = "$(summary_value findings "$clean")" ] &&
            [ "$(summary_value position "$result")" = "$(summary_value sequence_position "$clean")" ] ||
            fail "MEX cellaudit: $result $(cat octave.err)"
        audit_checked audit_mex clean.csv "$clean"
    done
fi

# --- peak memory: tiny file, then the 4 GB file ------------------------------
audit_checked tiny_audit tiny.csv "$tiny"
split_checked tiny_split tiny.csv "$tiny"
mend_checked tiny_mend tiny.csv
rm -f clean.csv faulty.csv mend.csv copy.csv twice.csv
rm -rf Data_exported

# --- peak memory at 100,000 segments: split, run and segments ---------------
# The table's rows are written as the segments close, never held whole: a
# file of very many short segments against a tiny clean file, at 1 and 8
# threads.
if [ "$smoke" = 1 ]; then many_segments=10000; else many_segments=100000; fi
few=$("$generate" --seed 5 --lines "$tiny_lines" --summary few.csv)
segmented=$("$generate" --seed 5 --extra-segments $((many_segments - 27)) --summary segmented.csv)
for threads in 1 8; do
    for kind in few segmented; do
        summary=$few
        [ "$kind" = few ] || summary=$segmented
        split_checked "${kind}_split_$threads" "$kind.csv" "$summary" "$threads"
        run_checked "${kind}_run_$threads" "$kind.csv" "$summary" "$threads"
        segments_checked "${kind}_segments_$threads" "$kind.csv" "$summary" "$threads"
    done
done
rm -rf few.csv segmented.csv Data_exported Log_files

huge_status=""
need=$((huge_bytes * 3))
if [ "$huge" = 0 ]; then
    huge_status="skipped: --no-huge"
elif [ "$(free_bytes)" -lt "$need" ]; then
    huge_status="skipped: $(free_bytes) bytes free in $work_dir, $need needed (the file, the repair's copy and the segment files)"
else
    huge=$("$generate" --seed 4 --size "$huge_bytes" --faults --summary huge.csv)
    "$floor" huge.csv >/dev/null
    floor_checked huge_floor huge.csv "$huge"
    audit_checked huge_audit huge.csv "$huge"
    audit_checked huge_audit_8 huge.csv "$huge" 8
    split_checked huge_split huge.csv "$huge"
    rm -rf Data_exported
    mend_checked huge_mend huge.csv
    run_measured huge_mend_sync sync
    rm -f huge.csv
fi

# --- report ------------------------------------------------------------------
mbps() { awk -v b="$1" -v t="$2" 'BEGIN { if (t > 0) printf "%.0f", b / t / 1e6; else print "-" }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }'; }
verdict() { [ "$2" = "-" ] && return 0; awk -v v="$1" -v t="$2" 'BEGIN { print (v >= t) ? "met" : "MISSED" }'; }

# row LABEL TIMES-FILE BASE-TIMES-FILE TARGET RSS-FILE: median and best
# time, MB/s of the median, the ratios of the medians and of the best runs
# against the base, and the verdict on the medians.
row() {
    local label=$1 times=$2 base=$3 target=$4 rss=$5
    local t b r rb v=""
    t=$(median "$times")
    b=$(best "$times")
    r="" rb=""
    if [ -n "$base" ]; then
        r=$(ratio "$(median "$base")" "$t")
        rb=$(ratio "$(best "$base")" "$b")
        v=$(verdict "$r" "$target")
    fi
    printf '%-22s %9.3f %9.3f %7s %7s %7s %7s %-7s %9s\n' "$label" "$t" "$b" "$(mbps "$bytes" "$t")" "$r" "$rb" \
        "$target" "$v" "$(max_of "$rss")"
}

echo
printf '%-22s %9s %9s %7s %7s %7s %7s %-7s %9s\n' "operation ($((bytes / 1000000)) MB)" "median s" "best s" "MB/s" \
    "ratio" "best" "target" "" "peak KiB"
row "floor read+memchr" floor.times "" "" floor.rss
row "split floor" split_floor.times floor.times - split_floor.rss
row "copy-and-replace floor" replace_floor.times "" "" replace_floor.rss
row "cellpost audit" audit.times floor.times 0.60 audit.rss
row "audit / overview" overview.times audit.times 0.77 overview.rss
row "cellpost split" split.times floor.times - split.rss
row "split / split floor" split.times split_floor.times 0.60 split.rss
[ "$huge" = 0 ] || row "split, programme twice" split_twice.times split.times - split_twice.rss
row "split over last run's" split_over.times split_empty.times 0.95 split_over.rss
row "cat FILE > copy" cat.times "" "" cat.rss
row "cellpost mend -fsync" mend_net.times cat.times - mend.rss
row "dd conv=fsync" dd.times "" "" dd.rss
row "cellpost mend" mend.times dd.times - mend.rss
row "mend / replace floor" mend.times replace_floor.times 0.85 mend.rss
row "mend, nothing to mend" mend_clean.times audit.times 0.8 mend_clean.rss
row "cellpost run" run_1.times floor.times 0.30 run_1.rss
row "run over last run's" run_over.times run_1.times 0.95 run_over.rss
row "cellpost segments" segments_1.times floor.times - segments_1.rss
for threads in $thread_counts; do
    row "floor on $threads threads" "floor_$threads.times" floor.times - "floor_$threads.rss"
    row "audit --threads $threads" "audit_$threads.times" floor.times - "audit_$threads.rss"
    row "audit / $threads-thread floor" "audit_$threads.times" "floor_$threads.times" "$( [ "$threads" = 8 ] && echo 0.75 || echo - )" "audit_$threads.rss"
    row "run --threads $threads" "run_$threads.times" floor.times "$( [ "$threads" = 8 ] && echo 0.85 || echo - )" "run_$threads.rss"
    row "segments --threads $threads" "segments_$threads.times" floor.times - "segments_$threads.rss"
    if [ "$threads" = 2 ] || [ "$threads" = 8 ]; then
        row "split --threads $threads" "split_$threads.times" floor.times - "split_$threads.rss"
    fi
done
if [ -n "$batch_jobs" ]; then
    row "audit -j 1, $many_count+1 files" batch_1.times "" "" batch_1.rss
    row "audit -j 8, $many_count+1 files" batch_8.times batch_1.times - batch_8.rss
    row "run -j 1, $many_count+1 files" batch_run_1.times "" "" batch_run_1.rss
    row "run -j 8, $many_count+1 files" batch_run_8.times batch_run_1.times - batch_run_8.rss
fi
echo "(audit, split and run against the single-thread floor unless the row names another; the split of the programme"
echo " twice against that of the clean file; a split or run over the files of the one before against into an empty"
echo " directory; mend against cat without its fsync, against dd with it and against the copy-and-replace floor;"
echo " mend of a clean file against audit; the overview as the audit's time over its own (0.77: at most 1.3 times the audit);"
echo " the batch of the 1 GB file and $many_count small ones, audit or run, on 8 jobs against one job (MB/s of the 1 GB file only);"
echo " the verdict is on the medians)"
if [ "$have_strace" = 1 ]; then
    printf 'mend: %.3f s with its own fsync of %.3f s, which the line above leaves out\n' "$(median mend.times)" "$(median mend_fsync.times)"
else
    printf 'mend: strace not found, so its own fsync is included above\n'
fi
printf 'sync after cat: %.3f s, after mend: %.3f s (medians, not in the ratios)\n' "$(median cat_sync.times)" "$(median mend_sync.times)"

mex_row cellaudit "$mex_status" mex.times "cellpost audit" audit_mex.times

echo
echo "peak resident memory (KiB): tiny file ($tiny_lines lines) against the $huge_bytes-byte file"
if [ -n "$huge_status" ]; then
    echo "  4 GB file $huge_status"
    for op in audit split mend; do
        printf '  %-6s tiny %8s\n' "$op" "$(max_of tiny_$op.rss)"
    done
else
    for op in audit split mend; do
        small=$(max_of tiny_$op.rss)
        large=$(max_of huge_$op.rss)
        growth=$((large - small))
        printf '  %-6s tiny %8s  large %8s  growth %6s KiB (target <= 8192: %s)  large %s MB/s\n' "$op" "$small" "$large" \
            "$growth" "$( [ "$growth" -le 8192 ] && echo met || echo MISSED )" \
            "$(mbps "$(summary_value bytes "$huge")" "$(median huge_$op.times)")"
    done
    printf '  audit --threads 8: peak %s KiB, %s KiB above the tiny file (%s per thread); %s MB/s\n' \
        "$(max_of huge_audit_8.rss)" "$(($(max_of huge_audit_8.rss) - $(max_of tiny_audit.rss)))" \
        "$(awk -v g="$(($(max_of huge_audit_8.rss) - $(max_of tiny_audit.rss)))" 'BEGIN { printf "%.0f", g / 8 }')" \
        "$(mbps "$(summary_value bytes "$huge")" "$(median huge_audit_8.times)")"
    printf '  large file: floor %s MB/s; mend %s MB/s without its fsync of %.3f s\n' \
        "$(mbps "$(summary_value bytes "$huge")" "$(median huge_floor.times)")" \
        "$(mbps "$(summary_value bytes "$huge")" "$(median huge_mend_net.times)")" "$(median huge_mend_fsync.times)"
fi

echo
echo "peak resident memory (KiB) at $(summary_value segments "$segmented") segments ($(summary_value bytes "$segmented") bytes) against a tiny file ($tiny_lines lines)"
for threads in 1 8; do
    for op in split run segments; do
        small=$(max_of "few_${op}_$threads.rss")
        large=$(max_of "segmented_${op}_$threads.rss")
        growth=$((large - small))
        printf '  %-8s --threads %s  tiny %8s  segments %8s  growth %6s KiB (target <= 8192: %s)\n' "$op" "$threads" \
            "$small" "$large" "$growth" "$( [ "$growth" -le 8192 ] && echo met || echo MISSED )"
    done
done

echo "load average before: $load_before; after: $(load_average)"

if [ "$failures" -gt 0 ]; then
    echo "$failures wrong result(s)" >&2
    exit 1
fi
echo "all outputs checked: findings, sequence positions, segment files, line counts"
