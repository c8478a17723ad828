#!/usr/bin/env bash
# Installs the packages that scripts/package wrote to DIR on this machine, as a user would
# (apt-get resolving their dependencies, GnuCOBOL for the COBOL examples; the maintainer
# scripts and triggers run), runs the tools and the four installed examples from them
# alone and a caller of a server's file without libadrio-pg1, then purges them and checks
# that nothing of theirs is left. As root.
#   run_packages.sh DIR
set -euo pipefail
dir=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
packages=(libadrio1 libadrio-pg1 libadrio-dev adrio-tools)

# Another install of adrio on this machine is not this test's to replace or purge.
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    echo "$p is installed already; remove it first: apt-get purge ${packages[*]}" >&2
    exit 1
  fi
done
debs=()
for p in "${packages[@]}"; do
  deb=$(find "$dir" -maxdepth 1 -name "${p}_*.deb" | sort -V | tail -n 1)
  [ -n "$deb" ] || { echo "no package $p in $dir" >&2; exit 1; }
  debs+=("$deb")
done

# The server engine's package is the only one that needs libpq, and needs the libadrio1 of
# its own version.
for deb in "${debs[@]}"; do
  depends=$(dpkg-deb -f "$deb" Depends)
  case $(dpkg-deb -f "$deb" Package) in
    libadrio-pg1)
      version=$(dpkg-deb -f "$deb" Version)
      case $depends in *"libadrio1 (= $version)"*libpq5*) ;; *) echo "libadrio-pg1 depends: $depends" >&2; exit 1 ;; esac ;;
    *) case $depends in *libpq*) echo "$deb depends on libpq: $depends" >&2; exit 1 ;; esac ;;
  esac
done

work=$(mktemp -d "${TMPDIR:-/tmp}/adr-packages-XXXXXX")
purge() {
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >"$work/purge.log" 2>&1 ||
    cat "$work/purge.log" >&2
}
trap 'purge; rm -rf "$work"' EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${debs[@]}" gnucobol3 cmake g++ \
  pkg-config >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; exit 1; }
for p in "${packages[@]}"; do dpkg -L "$p"; done | grep -vx '/\.' | sort -u >"$work/files"
ldconfig -p | grep -q 'libadrio.so.1 ' || { echo "libadrio.so.1 not in the linker's cache" >&2; exit 1; }

# The tools from the packages; the server engine from beside the library that loads it.
mkdir "$work/tools"
(cd "$work/tools" && adr-load && [ "$(adr-dump --count)" = 625 ]) ||
  { echo "the installed tools did not load and count 625 entries" >&2; exit 1; }
out=$(cd "$work/tools" && ADR_DATABASE="host=$work/no-server connect_timeout=2" adr-dump --count 2>&1) &&
  exit 1
case $out in *"file status 30"*"$work/no-server"*) ;; *) echo "with ADR_DATABASE: $out" >&2; exit 1 ;; esac
for page in /usr/share/man/man1/adr-load.1.gz /usr/share/man/man1/adr-dump.1.gz \
            /usr/share/man/man1/adr-reload.1.gz /usr/share/bash-completion/completions/adr-dump; do
  [ -f "$page" ] || { echo "not installed: $page" >&2; exit 1; }
done

env -u LD_LIBRARY_PATH -u PKG_CONFIG_PATH -u CMAKE_PREFIX_PATH "$here/run_examples.sh" /usr

# Without the server engine's package, a caller of a server's file is answered "30" with
# the reason, and the local file is served as before.
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq libadrio-pg1 >/dev/null 2>&1
out=$(cd "$work/tools" && ADR_DATABASE="host=$work/no-server" adr-dump --count 2>&1) && exit 1
case $out in *"file status 30"*"libadrio-pg.so.1"*) ;; *) echo "without libadrio-pg1: $out" >&2; exit 1 ;; esac
[ "$(cd "$work/tools" && adr-dump --count)" = 625 ] || { echo "without libadrio-pg1 no count" >&2; exit 1; }

purge
trap 'rm -rf "$work"' EXIT
left=()
while read -r f; do
  # Folders the system had before are kept; every file and folder of the packages goes.
  if [ -e "$f" ] && ! { [ -d "$f" ] && [ -n "$(dpkg -S "$f" 2>/dev/null)" ]; }; then left+=("$f"); fi
done <"$work/files"
if ((${#left[@]})) || dpkg -l "${packages[@]}" 2>/dev/null | grep -q '^[ir]'; then
  echo "the purge left: ${left[*]}" >&2
  exit 1
fi
! ldconfig -p | grep -q 'libadrio' || { echo "libadrio still in the linker's cache" >&2; exit 1; }
echo "the packages installed, ran the tools and the four examples, and purged to nothing"
