#!/usr/bin/env bash
# Builds the COBOL caller and runs it in a fresh directory.
#   run_caller.sh static|runtime LIBDIR COPYBOOK_DIR SOURCE
# static:  CALL "ADR-IO" bound at link time (-fstatic-call ... -ladrio).
# runtime: the module found by the COBOL runtime when the CALL runs (COB_PRE_LOAD).
# Exits 77 (skipped) when GnuCOBOL's cobc is not installed.
set -euo pipefail
mode=$1 libdir=$2 copybooks=$3 source=$4

if ! command -v cobc >/dev/null; then
  echo "cobc not found: install Debian's gnucobol3 to run the COBOL callers" >&2
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/adr-cobol-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

case $mode in
  static)
    cobc -x -fstatic-call -I "$copybooks" -o caller "$source" \
      -L "$libdir" -ladrio -Q "-Wl,-rpath,$libdir"
    ./caller
    ;;
  runtime)
    cobc -x -I "$copybooks" -o caller "$source"
    # Without the module the CALL cannot be resolved.
    if ./caller >/dev/null 2>&1; then
      echo "the caller ran without the module" >&2
      exit 1
    fi
    rm -f PXADR.DAT
    COB_LIBRARY_PATH=$libdir COB_PRE_LOAD=libadrio ./caller
    ;;
  *)
    echo "usage: run_caller.sh static|runtime LIBDIR COPYBOOK_DIR SOURCE" >&2
    exit 2
    ;;
esac
