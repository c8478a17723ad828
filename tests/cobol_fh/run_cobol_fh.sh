#!/usr/bin/env bash
# The file handler against GnuCOBOL itself, in a fresh directory.
#   run_cobol_fh.sh oracle|checks LIBDIR COPYBOOK_DIR ADR_LOAD SOURCE_DIR
# oracle: native_reader.cob runs twice, compiled with -fcallfh=ADRFH on a PXADR.DAT
#         (found through COB_FILE_PATH) and compiled without it on GnuCOBOL's own
#         indexed copy of the same entries (written by native_copy.cob); the two outputs
#         must be the same, line by line. Once on the loader's file, once on the file of
#         shared_keys.cob, whose alternate keys run in long interleaved duplicates (there
#         without the reads after a miss: see native_reader.cob).
# oracle-server: the oracle on the loader's file made on the test suite's PostgreSQL server
#         (ADR_TEST_PG_STATE names it), which the handler then reads with ADR_DATABASE set.
# checks: handler_checks.cob, which checks what only the handler answers.
# Exits 77 (skipped) when GnuCOBOL's cobc is not installed.
set -euo pipefail
mode=$1 libdir=$2 copybooks=$3 adr_load=$4 sources=$5

if ! command -v cobc >/dev/null; then
  echo "cobc not found: install Debian's gnucobol3 to run the file handler's tests" >&2
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/adr-cobol-fh-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir loaded
(cd loaded && "$adr_load")

# with_handler OUT SOURCE: a program whose files all go through ADRFH.
with_handler() {
  cobc -x -fcallfh=ADRFH -fstatic-call -I "$copybooks" -o "$1" "$2" \
    -L "$libdir" -ladrio -Q "-Wl,-rpath,$libdir"
}

# with_adr_io OUT SOURCE: a program that calls ADR-IO, its own files GnuCOBOL's.
with_adr_io() {
  cobc -x -fstatic-call -I "$copybooks" -o "$1" "$sources/$2" \
    -L "$libdir" -ladrio -Q "-Wl,-rpath,$libdir"
}

case $mode in
  oracle)
    with_adr_io native_copy native_copy.cob
    with_adr_io shared_keys shared_keys.cob
    cobc -x -I "$copybooks" -o reader_native "$sources/native_reader.cob"
    with_handler reader_handler "$sources/native_reader.cob"
    mkdir shared
    (cd shared && ../shared_keys)
    for data in loaded shared; do
      argument=$([ "$data" = shared ] && echo finds-only || true)
      mkdir "$data.native"
      (cd "$data" && COB_FILE_PATH="../$data.native" ../native_copy)
      (cd "$data.native" && ../reader_native $argument) > "$data.native.out"
      COB_FILE_PATH=$data ./reader_handler $argument > "$data.handler.out"
      if ! cmp -s "$data.native.out" "$data.handler.out"; then
        echo "$data: the handler's reads differ from GnuCOBOL's own (< own, > handler):" >&2
        diff <(cat -v "$data.native.out") <(cat -v "$data.handler.out") | head -40 >&2
        exit 1
      fi
      echo "$data: $(wc -l < "$data.handler.out") lines alike"
    done
    ;;
  oracle-server)
    dir=$(cat "${ADR_TEST_PG_STATE:-/nonexistent}" 2>/dev/null || true)
    case "$dir" in
      /*) ;;
      *) echo "no PostgreSQL server for the file handler's test: ${dir:-none started}" >&2; exit 77 ;;
    esac
    server="host=$dir dbname=postgres user=postgres"
    psql -qX "$server" -c 'CREATE SCHEMA IF NOT EXISTS cobol_fh' >/dev/null
    export ADR_DATABASE="$server options='-c search_path=cobol_fh'"
    rm -f loaded/PXADR.DAT*  # Only the server's file remains to be read.
    (cd loaded && "$adr_load")
    with_adr_io native_copy native_copy.cob
    cobc -x -I "$copybooks" -o reader_native "$sources/native_reader.cob"
    with_handler reader_handler "$sources/native_reader.cob"
    mkdir loaded.native
    (cd loaded && COB_FILE_PATH=../loaded.native ../native_copy)
    (cd loaded.native && ../reader_native) > native.out
    COB_FILE_PATH=loaded ./reader_handler > handler.out
    if ! cmp -s native.out handler.out; then
      echo "server: the handler's reads differ from GnuCOBOL's own (< own, > handler):" >&2
      diff <(cat -v native.out) <(cat -v handler.out) | head -40 >&2
      exit 1
    fi
    [ ! -e loaded/PXADR.DAT ] || { echo "server: a local file was made" >&2; exit 1; }
    echo "server: $(wc -l < handler.out) lines alike"
    ;;
  checks)
    with_handler handler_checks "$sources/handler_checks.cob"
    cd loaded
    mkdir foreign
    head -c 20000 /dev/zero | tr '\0' 'x' > foreign/PXADR.DAT
    DD_ADRFILE=$PWD/PXADR.DAT ../handler_checks
    ;;
  *)
    echo "usage: run_cobol_fh.sh oracle|oracle-server|checks LIBDIR COPYBOOK_DIR ADR_LOAD SOURCE_DIR" >&2
    exit 2
    ;;
esac
