#!/usr/bin/env bash
# The file's growth beside readers: the updater of adr-churn on ENTRIES entries (default
# 100,000) for SECONDS (default 5) alone, and beside each reader, run again 0.2 s after
# it ends; the file's size after the updater's Close, and that size over the one after
# the churn alone. bench/growth.sh [ENTRIES [SECONDS]], with the build in ADR_BUILD_DIR
# (default build/).
set -euo pipefail
entries=${1:-100000}
seconds=${2:-5}
build=${ADR_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
churn=$build/bench/adr-churn
dump=$build/dump/adr-dump
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# One run: a fresh file, the churn, and beside it the reader `$@` (none when empty) in a
# loop until the churn ends. Prints the size after Close in bytes.
run() {
  rm -f PXADR.DAT PXADR.DAT-lock PXADR.DAT-closed
  "$churn" load "$entries" >/dev/null
  "$churn" churn "$seconds" >churn.out &
  local updater=$!
  if (($#)); then
    while kill -0 "$updater" 2>/dev/null; do
      "$@" >/dev/null 2>&1 || true
      sleep 0.2
    done
  fi
  wait "$updater"
  stat -c %s PXADR.DAT
}

alone=$(run)
printf '%-32s %12s %6s   %s\n' "beside" "bytes" "x" "changes"
printf '%-32s %12d %6.2f   %s\n' "nothing (the churn alone)" "$alone" 1 "$(cat churn.out)"
while IFS='|' read -r name command; do
  # shellcheck disable=SC2086
  size=$(run $command)
  printf '%-32s %12d %6.2f   %s\n' "$name" "$size" "$(echo "$size / $alone" | bc -l)" \
    "$(cat churn.out)"
done <<LIST
adr-dump --count|$dump --count
adr-dump -k 01 --count|$dump -k 01 --count
adr-dump --csv|$dump --csv
adr-dump --unload|$dump --unload
adr-dump --check|$dump --check
a caller browsing (ADR__IO)|$churn browse $seconds
LIST
