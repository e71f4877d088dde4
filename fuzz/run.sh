#!/bin/sh
# Builds the fuzz preset and runs fuzz targets side by side, each for the
# given number of seconds, on a working copy of its seed corpus.
#
#   fuzz/run.sh [SECONDS] [TARGET...]
#
# SECONDS defaults to 600; the targets default to all of them (line_format,
# check, repair, split). Each target's corpus grows in
# build/fuzz/runs/<target>/corpus, its log is build/fuzz/runs/<target>/log,
# and a crash input lands in build/fuzz/runs/<target>/ as crash-*: keep it
# as a fixture in fuzz/corpus/<target>/. The exit status is non-zero when a
# target found a fault.
set -eu
cd "$(dirname "$0")/.."

seconds=${1:-600}
[ $# -gt 0 ] && shift
targets=${*:-line_format check repair split}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

# The targets write their files into a scratch directory under TMPDIR; a
# memory file system makes that cheap.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
    TMPDIR=/dev/shm
    export TMPDIR
fi

status=0
pids=""
for target in $targets; do
    work=build/fuzz/runs/$target
    mkdir -p "$work/corpus"
    cp -n fuzz/corpus/"$target"/* "$work/corpus/" 2>/dev/null || true
    (
        cd "$work"
        # The inputs are whole files: 64 KiB leaves room for long lines.
        exec ../../fuzz/"${target}"_fuzz -max_total_time="$seconds" -max_len=65536 \
            -print_final_stats=1 corpus >log 2>&1
    ) &
    pids="$pids $!"
done
for pid in $pids; do
    wait "$pid" || status=1
done

for target in $targets; do
    log=build/fuzz/runs/$target/log
    echo "== $target"
    grep -E '^stat::number_of_executed_units|^stat::new_units_added|^#[0-9]+.*DONE' "$log" || true
    grep -E 'cov: [0-9]+' "$log" | tail -n 1 || true
    grep -E 'ERROR|crash-|deadly' "$log" || true
done
exit "$status"
