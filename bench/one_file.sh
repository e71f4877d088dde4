# What the one-file benchmarks (overview.sh, parameters.sh) share: their
# options, the build of what they run, the CPU they are pinned to, the work
# directory, and measuring and checking one run. Sourced after the script
# sets `name` (its file name), `help_lines` (the last line of its usage
# comment) and `data_dir` (its work directory's default name under the
# build directory); it leaves the shell in the work directory.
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
        -h|--help) sed -n "2,${help_lines}p" "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "$name: unknown argument: $1" >&2; exit 64 ;;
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
    [ -x "$program" ] || { echo "$name: $program is missing" >&2; exit 2; }
done

pinned=""
if command -v taskset >/dev/null 2>&1; then
    # The last CPU this process may run on (under a mask they need not be
    # 0 to nproc-1).
    cpu=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status 2>/dev/null | tr ',' '\n' | tail -n 1 | sed 's/.*-//')
    [ -n "$cpu" ] || cpu=$(($(nproc) - 1))
    taskset -c "$cpu" true 2>/dev/null && pinned="taskset -c $cpu"
fi

[ -n "$work_dir" ] || work_dir="$build_dir/$data_dir"
mkdir -p "$work_dir"
cd "$work_dir"

. "$script_dir/measured.sh"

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

