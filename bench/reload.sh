#!/usr/bin/env bash
# Reload against Writes: the same N entries of the varied shape built once as Writes
# through ADR__IO (adr-work load N varied: Create to Close) and once by adr-reload from
# their unload, whole processes, each side ending with its flush to disk. The runs of
# the two sides alternate, so that both meet the same load of the shared machine; the
# medians and their ratio (reload / writes) are printed.
#
#   bench/reload.sh [N]            default 1000000
#
# BUILD  the build directory (default build); RUNS runs per side (default 3). The files
# are made in a temporary directory and removed at the end. With ADR_PG=1 both sides
# build the file on a throwaway PostgreSQL server of default durability (ADR_DATABASE,
# one schema per side), stopped at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build}
n=${1:-1000000}
runs=${RUNS:-3}
work=$build/bench/adr-work dump=$build/dump/adr-dump reload=$build/reload/adr-reload
for p in "$work" "$dump" "$reload"; do
  [ -x "$p" ] || { echo "missing $p (scripts/setup builds it)" >&2; exit 2; }
done
dir=$(mktemp -d /tmp/adr-reload-bench-XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/writes" "$dir/reload"
on_writes=(env) on_reload=(env)  # Each side's environment.
if [ -n "${ADR_PG:-}" ]; then
  cluster=$top/tests/pg/cluster.sh
  pg=$("$cluster" start $$)
  trap '"$cluster" stop "$pg"; rm -rf "$dir"' EXIT
  server="host=$pg dbname=postgres user=postgres"
  psql -q "$server" -c "CREATE SCHEMA writes; CREATE SCHEMA reload"
  on_writes=(env "ADR_DATABASE=$server options='-c search_path=writes'")
  on_reload=(env "ADR_DATABASE=$server options='-c search_path=reload'")
fi

seconds() {  # seconds COMMAND...: the wall time of one run
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
  python3 -c "print(f'{$EPOCHREALTIME - $start:.3f}')"
}
writes=() reloads=()
for ((i = 0; i < runs; ++i)); do
  rm -f "$dir/writes/PXADR.DAT" "$dir/reload/PXADR.DAT"
  writes+=("$(cd "$dir/writes" && seconds "${on_writes[@]}" "$work" load "$n" varied)")
  [ -f "$dir/unload.dat" ] ||
    "${on_writes[@]}" "$dump" -f "$dir/writes/PXADR.DAT" --unload -o "$dir/unload.dat"
  reloads+=("$(seconds "${on_reload[@]}" "$reload" -f "$dir/reload/PXADR.DAT" "$dir/unload.dat")")
done
"${on_writes[@]}" "$dump" -f "$dir/writes/PXADR.DAT" --csv |
  cmp -s - <("${on_reload[@]}" "$dump" -f "$dir/reload/PXADR.DAT" --csv) ||
  { echo "the reloaded file lists differently from the written one" >&2; exit 1; }
python3 - "$n" "${writes[*]}" "${reloads[*]}" <<'PY'
import statistics, sys
n = int(sys.argv[1])
w = statistics.median(map(float, sys.argv[2].split()))
r = statistics.median(map(float, sys.argv[3].split()))
print(f"{n} entries, varied: writes {w:.2f} s, reload {r:.2f} s, ratio {r / w:.3f} "
      f"(runs: writes {sys.argv[2]}; reload {sys.argv[3]})")
PY
