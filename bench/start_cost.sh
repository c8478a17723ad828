#!/usr/bin/env bash
# The start cost of a caller of libadrio.so: adr-start-adrio (links libadrio.so, makes one
# call that does no work) against adr-start-lmdb (links only LMDB and the C++ runtime),
# each run as a whole process RUNS times, the two interleaved so that both meet the same
# machine, after a few runs that warm the page cache. Prints each one's median wall time
# and count of shared objects loaded, and the ratio of the medians.
#
#   bench/start_cost.sh        BUILD the build tree (default build), RUNS (default 30)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(readlink -f "${BUILD:-$top/build}")
runs=${RUNS:-30}
adrio=$build/bench/adr-start-adrio
lmdb=$build/bench/adr-start-lmdb
for p in "$adrio" "$lmdb"; do
  [ -x "$p" ] || { echo "missing $p (build with -DADR_BUILD_BENCHMARKS=ON)" >&2; exit 2; }
done
objects() { ldd "$1" | grep -c '=>\|ld-linux'; }

python3 - "$runs" "$adrio" "$lmdb" "$(objects "$adrio")" "$(objects "$lmdb")" <<'PY'
import os, statistics, sys, time
runs, adrio, lmdb, adrio_objects, lmdb_objects = int(sys.argv[1]), *sys.argv[2:]

def once(program):
    start = time.perf_counter_ns()
    pid = os.posix_spawn(program, [program], os.environ)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{program} failed")
    return elapsed / 1e6

for _ in range(3):
    once(adrio), once(lmdb)
times = {adrio: [], lmdb: []}
for _ in range(runs):
    for program in (adrio, lmdb):
        times[program].append(once(program))
a, l = statistics.median(times[adrio]), statistics.median(times[lmdb])
print(f"{'adr-start-adrio (libadrio.so)':<34} median {a:6.2f} ms  {adrio_objects:>3} shared objects")
print(f"{'adr-start-lmdb (LMDB, C++ runtime)':<34} median {l:6.2f} ms  {lmdb_objects:>3} shared objects")
print(f"ratio {a / l:.2f} (medians of {runs} runs each, interleaved)")
PY
