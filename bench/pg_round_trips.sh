#!/usr/bin/env bash
# Statements per request on a PostgreSQL server, counted from the server's statement log
# (log_statement=all) of a throwaway cluster: each workload of adr-work runs at two sizes
# and the difference of their counts, divided by the difference of their requests, is
# the cost of one request; the fixed part is the open and close around them.
#   ADR_WORK=build/bench/adr-work bench/pg_round_trips.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(readlink -f "${ADR_WORK:-$top/build/bench/adr-work}")
cluster=$top/tests/pg/cluster.sh
dir=$("$cluster" start $$ -c log_statement=all -c "log_line_prefix=%a,")
run=$(mktemp -d)
trap '"$cluster" stop "$dir"; rm -rf "$run"' EXIT
cd "$run"
export ADR_DATABASE="host=$dir dbname=postgres user=postgres application_name=adr_work"

statements() { grep -c '^adr_work,LOG:  \(execute\|statement\)' "$dir/log" || true; }
# Statements of one run of adr-work with the given arguments.
counted() {
  local before
  before=$(statements)
  "$work" "$@" >/dev/null 2>&1
  sleep 0.2  # The log is written by the server's logger.
  echo $(($(statements) - before))
}
per_request() {  # name, requests per unit, then the two sizes and the workload
  local name=$1 per=$2 small=$3 large=$4
  shift 4
  local a b
  a=$(counted "$@" "$small")
  b=$(counted "$@" "$large")
  printf '%-34s %s statements per request (%s in a run of %s, %s of %s)\n' "$name" \
    "$(awk -v a="$a" -v b="$b" -v d=$(((large - small) * per)) 'BEGIN { printf "%.2f", (b - a) / d }')" \
    "$a" "$small" "$b" "$large"
}

counted load 10 varied >/dev/null  # Creates the file: the other workloads read it.
printf '%-34s %s statements\n' "create, close, open, close" "$(counted load 0 varied)"
counted load 625 varied >/dev/null
per_request "Write (load N)" 1 100 200 load
counted load 625 varied >/dev/null
per_request "Read by number" 1 100 200 read
per_request "Start-Not-Less + Read Next" 2 100 200 start
per_request "Start-at-Percent + Read Next" 2 100 200 percent
b=$(counted browse)
printf '%-34s %s statements for a browse of 3 keys both ways over 625 entries\n' "Read Next / Read Prior" "$b"
# The catch-up on the last of N entries sharing key "04" (the loader's shape): the
# Start-Equal and the Read Next, less the open and close around them (a run reading none).
catch_up() {
  counted load "$1" >/dev/null
  echo $(($(counted catchup) - $(counted read 0)))
}
c1=$(catch_up 100)
c2=$(catch_up 200)
printf '%-34s %s statements for the last of 100 tied duplicates, %s for the last of 200\n' \
  "Start-Equal + Read Next (catch-up)" "$c1" "$c2"
