#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds the callers in this directory against
# it, once through find_package(adrio) and once through pkg-config, then runs them; builds
# and runs the installed examples.
#   run_install_test.sh BUILD_DIR CMAKE GENERATOR C_COMPILER with-server|without-server
# without-server: a build without the server engine, whose callers of a server's file are
# answered "30" with the reason.
set -euo pipefail
build=$1 cmake=$2 generator=$3 cc=$4 server=$5
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/adr-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

for f in bin/adr-load bin/adr-dump bin/adr-reload include/adr_io.h share/doc/adrio/interface.md \
         share/adrio/cobol/ADRSELECT.cpy share/adrio/cobol/ADRFD.cpy share/adrio/cobol/FCACTION.cpy share/adrio/cobol/ADRREASON.cpy \
         share/man/man1/adr-load.1 \
         share/man/man1/adr-dump.1 share/man/man1/adr-reload.1 \
         share/bash-completion/completions/adr-dump share/bash-completion/completions/adr-load \
         share/bash-completion/completions/adr-reload; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done

# The installed reference pages link only to pages installed beside them.
doc=$prefix/share/doc/adrio
for page in "$doc"/*.md; do
  for target in $(grep -o '](\([^)#]*\)' "$page" | sed 's/^](//' | sort -u); do
    [ -e "$doc/$target" ] || { echo "$(basename "$page") links to $target, not installed" >&2; exit 1; }
  done
done

# The library as a package: the development link, the soname link, the file itself; the
# soname libadrio.so.1; ADR__IO, the file handler ADRFH and ADR__REASON the symbols it
# defines for callers, each with its version.
lib=$(dirname "$(find "$prefix" -name libadrio.so)")
[ "$(readlink "$lib/libadrio.so")" = libadrio.so.1 ] || { echo "libadrio.so: not a link to libadrio.so.1" >&2; exit 1; }
[ -L "$lib/libadrio.so.1" ] && [ -f "$lib/$(readlink "$lib/libadrio.so.1")" ] ||
  { echo "libadrio.so.1: not a link to the library" >&2; exit 1; }
soname=$(readelf -d "$lib/libadrio.so.1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libadrio.so.1 ] || { echo "soname: '$soname'" >&2; exit 1; }
exported=$(nm -D --defined-only "$lib/libadrio.so.1" | awk '{print $NF}' | grep -v '^ADRIO_1' | sort | tr '\n' ' ')
[ "$exported" = "ADRFH@@ADRIO_1.1 ADR__IO@@ADRIO_1 ADR__REASON@@ADRIO_1.2 " ] || { echo "exported: $exported" >&2; exit 1; }

# The server engine: its own library beside libadrio.so, the only one that needs libpq.
if [ "$server" = with-server ]; then
  [ -f "$lib/libadrio-pg.so.1" ] && [ ! -e "$lib/libadrio-pg.so" ] ||
    { echo "libadrio-pg.so.1 not installed alone" >&2; exit 1; }
  readelf -d "$lib/libadrio-pg.so.1" | grep -q 'NEEDED.*libpq' || { echo "libadrio-pg.so.1 without libpq" >&2; exit 1; }
else
  [ -z "$(find "$prefix" -name 'libadrio-pg*')" ] || { echo "a server engine was installed" >&2; exit 1; }
fi
for f in "$lib/libadrio.so.1" "$prefix"/bin/adr-*; do
  ! readelf -d "$f" | grep -q 'NEEDED.*libpq' || { echo "$f needs libpq" >&2; exit 1; }
done

# CMake: find_package(adrio), target adrio::adrio.
"$cmake" -S "$here" -B "$work/cmake-build" -G "$generator" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" >/dev/null
"$cmake" --build "$work/cmake-build" >/dev/null
mkdir "$work/run-cmake" && (cd "$work/run-cmake" && "$work/cmake-build/c_caller" &&
                            "$work/cmake-build/cxx_caller")

# pkg-config: adrio.pc, found through PKG_CONFIG_PATH alone.
pc=$(dirname "$(find "$prefix" -name adrio.pc)")
export PKG_CONFIG_PATH=$pc
libdir=$(pkg-config --variable=libdir adrio)
# shellcheck disable=SC2046  # the flags are meant to split
"$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror -o "$work/c_caller" "$here/caller.c" \
  $(pkg-config --cflags --libs adrio) -Wl,-rpath,"$libdir"
mkdir "$work/run-pc" && (cd "$work/run-pc" && "$work/c_caller")
readelf -d "$work/c_caller" | grep -q 'NEEDED.*\[libadrio.so.1\]' ||
  { echo "the caller does not need libadrio.so.1" >&2; exit 1; }

# The installed examples, built and run as their comments say.
"$here/run_examples.sh" "$prefix" || [ $? -eq 77 ]  # 77: no GnuCOBOL, the COBOL ones left out

# A caller of a server's file, with the server library and without it: an unreachable
# server, then a missing library, each answered "30" with its reason, never a crash.
unreachable="host=$work/no-server connect_timeout=2"
mkdir "$work/run-server"
no_server() {  # no_server WHAT REASON: adr-dump and the C caller (through ADR__REASON)
               # answered "30" with REASON.
  out=$(cd "$work/run-server" && ADR_DATABASE=$unreachable "$prefix/bin/adr-dump" --count 2>&1) && exit 1
  case $out in *"file status 30"*"$2"*) ;; *) echo "$1: $out" >&2; exit 1 ;; esac
  (cd "$work/run-server" && ADR_DATABASE=$unreachable "$work/c_caller") 2>"$work/run-server/err" && exit 1
  grep -q "action 01: got F 30 .* because \[file status 30, input-output error: .*$2" \
    "$work/run-server/err" || { cat "$work/run-server/err" >&2; exit 1; }
}
if [ "$server" = without-server ]; then
  no_server "without the server engine" "libadrio-pg.so.1"
  exit 0
fi
no_server "with the library" "$work/no-server"
mv "$lib/libadrio-pg.so.1" "$work/"
no_server "without the library" "libadrio-pg.so.1"
# A server library built for another interface, or of another release, is refused the
# same way.
interface=$(sed -n 's/.*kKeyedFileInterfaceVersion = \([0-9]*\);/\1/p' "$here/../../storage/keyed_file.h")
fake_engine() {  # fake_engine INTERFACE RELEASE: a libadrio-pg.so.1 whose entry says so.
  printf '%s\n' 'struct entry { unsigned version; void *make; const char *release; };' \
    "static const struct entry e = {$1, 0, \"$2\"};" \
    'const struct entry *adr_engine_library(void) { return &e; }' >"$work/other.c"
  "$cc" -shared -fPIC -o "$lib/libadrio-pg.so.1" "$work/other.c"
}
fake_engine 999 0.0.1
no_server "another interface" "engine interface 999"
fake_engine "$interface" 0.0.1
no_server "another release" "libadrio-pg.so.1 is of adrio 0.0.1"
mv "$work/libadrio-pg.so.1" "$lib/"
