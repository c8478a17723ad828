#!/usr/bin/env bash
# What the file handler costs the files it passes on: a million print lines written by
# cobol_fh_lines.cob compiled without and with -fcallfh=ADRFH, whole processes timed,
# the median of RUNS runs (default 5).
#
#   bench/cobol_fh.sh [LIBDIR]      default: build/lib (where libadrio.so is built)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
libdir=$(cd "${1:-$top/build/lib}" && pwd)
work=$(mktemp -d /tmp/adr-cobol-fh-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
cobc -x -o plain "$top/bench/cobol_fh_lines.cob"
cobc -x -fcallfh=ADRFH -o handler "$top/bench/cobol_fh_lines.cob" \
  -L "$libdir" -ladrio -Q "-Wl,-rpath,$libdir"
# median PROGRAM: seconds, the median of the runs.
median() {
  for ((i = 0; i < ${RUNS:-5}; ++i)); do
    local start=$EPOCHREALTIME
    "$1"
    awk -v end="$EPOCHREALTIME" -v start="$start" 'BEGIN { printf "%.3f\n", end - start }'
  done | sort -n | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }'
}
echo "without the handler  $(median ./plain) s"
echo "through ADRFH        $(median ./handler) s"
