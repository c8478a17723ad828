#!/usr/bin/env bash
# Runs our workloads and the peer's W1 to W4 side by side at the same sizes, whole
# processes timed by hyperfine, and prints medians and ratios (ours / peer).
#
#   bench/compare.sh [N ...]        default: 625 10000 100000 1000000
#
# PEER_BIN   the peer's built programs (default /tmp/peer/bin: copy the peer folder
#            there and run its build.sh); ADR_WORK the adr-work program (default
#            build-bench/bench/adr-work); ADR_LOAD adr-load (default build-bench/loader/adr-load);
#            RUNS hyperfine runs per command (default 10 up to 10,000 entries, else 3).
#            The files are made in a temporary directory and removed at the end.
#
# Per-operation ratios take the difference between N operations and one, so that process
# start and the open count for neither side.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
PEER_BIN=${PEER_BIN:-/tmp/peer/bin}
ADR_WORK=${ADR_WORK:-$top/build-bench/bench/adr-work}
ADR_LOAD=${ADR_LOAD:-$top/build-bench/loader/adr-load}
sizes=("$@")
((${#sizes[@]})) || sizes=(625 10000 100000 1000000)
for p in "$PEER_BIN/w1" "$ADR_WORK" "$ADR_LOAD"; do
  [ -x "$p" ] || { echo "missing $p" >&2; exit 2; }
done
# Each size runs in a folder of its own: the programs are named from anywhere.
PEER_BIN=$(realpath "$PEER_BIN") ADR_WORK=$(realpath "$ADR_WORK") ADR_LOAD=$(realpath "$ADR_LOAD")
work=$(mktemp -d /tmp/adr-compare-XXXXXX)
trap 'rm -rf "$work"' EXIT

# median SECONDS of one command: hyperfine's median over the runs, or, where hyperfine is
# not installed, the median of the same runs timed from Python (the prepare command before
# each, untimed; the command without a shell, as hyperfine -N runs it).
median() {  # median RUNS PREPARE COMMAND
  local json=$work/h.json
  if ! command -v hyperfine >/dev/null; then
    python3 - "$@" <<'PY' || { echo "failed: $3" >&2; echo nan; }
import shlex, statistics, subprocess, sys, time
runs, prepare, command = int(sys.argv[1]), sys.argv[2], shlex.split(sys.argv[3])
times = []
for _ in range(runs):
    if prepare:
        subprocess.run(prepare, shell=True, check=True)
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    times.append(time.perf_counter() - start)
print(statistics.median(times))
PY
    return
  fi
  hyperfine -N --style none --runs "$1" ${2:+--prepare "$2"} --export-json "$json" "$3" >/dev/null 2>&1 ||
    { echo "failed: $3" >&2; echo nan; return; }
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$json"
}
row() {  # row LABEL OURS PEER [OPS]: medians in ms, ratio, and per operation in µs
  python3 - "$@" <<'PY'
import sys
label, ours, peer = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
ops = float(sys.argv[4]) if len(sys.argv) > 4 else 0
line = f"{label:<44} ours {ours*1e3:10.1f} ms  peer {peer*1e3:10.1f} ms  ratio {ours/peer:6.3f}"
if ops:
    line += f"   per op: ours {ours/ops*1e6:7.2f} µs  peer {peer/ops*1e6:7.2f} µs"
print(line)
PY
}
diffrow() {  # diffrow LABEL OURS_N OURS_1 PEER_N PEER_1 OPS
  python3 - "$@" <<'PY'
import sys
label = sys.argv[1]
on, o1, pn, p1, ops = map(float, sys.argv[2:])
o, p = (on - o1) / ops, (pn - p1) / ops
print(f"{label:<44} per op: ours {o*1e6:7.3f} µs  peer {p*1e6:7.3f} µs  ratio {o/p:6.3f}")
PY
}

echo "ours: $ADR_WORK    peer: $PEER_BIN    $(date -u +%FT%TZ)"
for n in "${sizes[@]}"; do
  runs=${RUNS:-$((n <= 10000 ? 10 : 3))}
  d=$work/$n
  mkdir -p "$d"
  cd "$d"
  echo "== $n entries ($runs runs each)"
  if ((n == 625)); then
    row "adr-load vs W1 625 (whole process)" \
      "$(median "$runs" "rm -f $d/PXADR.DAT" "$ADR_LOAD")" \
      "$(median "$runs" "rm -f $d/kf.dat*" "$PEER_BIN/w1 625 $d/kf.dat")"
  fi
  if ((n <= 10000)); then  # the peer is quadratic on this shape: 10,000 take seconds each
    lruns=$((n <= 625 ? runs : 3))
    row "W1 loader-shaped, $n writes" \
      "$(median "$lruns" "rm -f $d/PXADR.DAT" "$ADR_WORK load $n")" \
      "$(median "$lruns" "rm -f $d/kf.dat*" "$PEER_BIN/w1 $n $d/kf.dat")" "$n"
  fi
  ours_load=$(median "$runs" "rm -f $d/PXADR.DAT" "$ADR_WORK load $n varied")
  peer_load=$(KF_K4=vary median "$runs" "rm -f $d/kf.dat*" "$PEER_BIN/w1 $n $d/kf.dat")
  row "W1 varied keys, $n writes" "$ours_load" "$peer_load" "$n"
  # The read workloads run on the files the last varied loads left.
  o1=$(median "$runs" "" "$ADR_WORK read 1")
  p1=$(median "$runs" "" "$PEER_BIN/w3 1 $d/kf.dat")
  ob=$(median "$runs" "" "$ADR_WORK browse")
  pb=$(median "$runs" "" "$PEER_BIN/w2 $d/kf.dat")
  row "W2 browse 3 keys both ways ($((6 * n)) reads)" "$ob" "$pb" "$((6 * n))"
  diffrow "W2 one Read Next / Read Prior" "$ob" "$o1" "$pb" "$p1" "$((6 * n))"
  or=$(median "$runs" "" "$ADR_WORK read $n")
  pr=$(median "$runs" "" "$PEER_BIN/w3 $n $d/kf.dat")
  row "W3 $n random reads by number" "$or" "$pr" "$n"
  diffrow "W3 one Read by number" "$or" "$o1" "$pr" "$p1" "$((n - 1))"
  os=$(median "$runs" "" "$ADR_WORK start $n")
  os1=$(median "$runs" "" "$ADR_WORK start 1")
  ps=$(median "$runs" "" "$PEER_BIN/w4 $n $d/kf.dat")
  ps1=$(median "$runs" "" "$PEER_BIN/w4 1 $d/kf.dat")
  row "W4 $n random start + read next" "$os" "$ps" "$n"
  diffrow "W4 one start + Read Next" "$os" "$os1" "$ps" "$ps1" "$((n - 1))"
  echo "   file size: ours $(stat -c %s PXADR.DAT) bytes, peer $(cat kf.dat* | wc -c) bytes," \
    "entries' bytes $((n * 350))"
  cd "$work"
  rm -rf "$d"
done
