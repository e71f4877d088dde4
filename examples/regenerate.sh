#!/bin/sh
# Remakes the example measurement files with the seeded generator, byte for
# byte. Build first (cmake --workflow --preset release); pass the build
# directory when it is not build/release.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../build/release"}
generate="$build/tools/cellpost-generate"
if [ ! -x "$generate" ]; then
    echo "regenerate.sh: $generate not found; build the project first" >&2
    exit 1
fi

# A day of a clean experiment, one sample a second: three formation
# segments, then the standard segment sequence and a last charge.
"$generate" --seed 7 --seconds 86400 --extra-segments 3 --summary "$here/cell_example.csv"
# Two hours with faults: changed commands that mend repairs, and gaps and an
# error-counter jump that stay.
"$generate" --seed 11 --seconds 7200 --extra-segments 1 --faults --summary "$here/cell_faulty.csv"
# Eight hours of a cell with dynamics (two RC pairs), pulses of 10 s with
# 60 s of rest after each: the file the parameters are computed from.
"$generate" --seed 5 --seconds 28800 --dynamic --pairs 2 --pulse-on 10 --pulse-off 60 --summary "$here/cell_pulse.csv"
