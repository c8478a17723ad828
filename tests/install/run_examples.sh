#!/usr/bin/env bash
# Builds the installed example callers as their comments say, in a fresh directory, and
# runs them: the C program through pkg-config, the C++ program through CMake, the COBOL
# programs through ADR-IO and through the file handler; those through ADR-IO once more on a
# server that is not there, where they print the reason of their failure.
#   run_examples.sh PREFIX     PREFIX /usr: the packages, found where the system looks
# Exits 77 (skipped) after the C and C++ programs when GnuCOBOL's cobc is not installed.
set -euo pipefail
prefix=$1

if [ "$prefix" != /usr ]; then
  PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name adrio.pc)")
  export PKG_CONFIG_PATH CMAKE_PREFIX_PATH=$prefix
  LD_LIBRARY_PATH=$(pkg-config --variable=libdir adrio)
  export LD_LIBRARY_PATH
fi
source=$(find "$prefix/share/doc" -path '*/examples/c/address_list.c')
[ -n "$source" ] || { echo "no examples installed under $prefix/share/doc" >&2; exit 1; }
examples=$(dirname "$(dirname "$source")")

work=$(mktemp -d "${TMPDIR:-/tmp}/adr-examples-XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -r "$examples"/. "$work"
cd "$work"

# expect WHAT WANT OUTPUT: OUTPUT's last line is WANT.
expect() {
  [ "$(tail -n 1 "$3")" = "$2" ] || { echo "$1 gave:" >&2; cat "$3" >&2; exit 1; }
}
# fails_with_reason WHAT PROGRAM: PROGRAM, on a server that is not there, fails and
# prints the reason ADR__REASON gives.
fails_with_reason() {
  ADR_DATABASE="host=$work/no-server connect_timeout=2" "$2" >/dev/null 2>"$work/err" &&
    { echo "$1 ran without its server" >&2; exit 1; }
  grep -q "file status 30" "$work/err" || { echo "$1 failed with:" >&2; cat "$work/err" >&2; exit 1; }
}

# shellcheck disable=SC2046  # the flags are meant to split
cc -std=c11 -Wall -Wextra -Wpedantic -Werror -o c/address_list c/address_list.c \
  $(pkg-config --cflags --libs adrio)
(cd c && ./address_list >out)
expect "the C example" "3 entries" c/out
fails_with_reason "the C example" c/address_list

cmake -S cxx -B cxx/build -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" >/dev/null
cmake --build cxx/build >/dev/null
(cd cxx && build/address_count >out)
expect "the C++ example" "2 entries with code 000004711" cxx/out

if ! command -v cobc >/dev/null; then
  echo "cobc not found: install Debian's gnucobol3 to build the COBOL examples" >&2
  exit 77
fi
copybooks=$prefix/share/adrio/cobol libdir=$(pkg-config --variable=libdir adrio)
cd cobol
cobc -x -fstatic-call -I "$copybooks" address_book.cob -L "$libdir" -ladrio
./address_book >book.out
expect "the COBOL example through ADR-IO" "0003 entries" book.out
fails_with_reason "the COBOL example through ADR-IO" ./address_book
cobc -x -fcallfh=ADRFH -I "$copybooks" town_report.cob -L "$libdir" -ladrio
./town_report >report.out
expect "the COBOL example through the file handler" "00000003 entries" report.out
echo "the four examples built and ran against $prefix"
