#!/usr/bin/env bash
# Every option a tool's --help lists is in its man page and its bash completion; the
# completion file is valid bash and, where bash-completion is installed, completes a
# partial option.
#   tool_options_test.sh SOURCE_DIR TOOL...
set -euo pipefail
source_dir=$1
shift
status=0
for tool in "$@"; do
  name=$(basename "$tool")
  page=$source_dir/docs/man/$name.1 completion=$source_dir/docs/completion/$name
  bash -n "$completion" || { echo "$completion: not valid bash" >&2; status=1; }
  # The option lines of --help: "  -f, --file=PATH ..." or "      --csv ...".
  options=$("$tool" --help | sed -nE 's/^ +((-[a-z]), )?(--[a-z][a-z-]*).*/\2 \3/p')
  for option in $options; do
    grep -qF -- "$(printf %s "$option" | sed 's/-/\\-/g')" "$page" ||
      { echo "$name(1) does not give $option" >&2; status=1; }
    grep -qE -- "(^|[ '])$option([ =']|$)" "$completion" ||
      { echo "the completion of $name does not give $option" >&2; status=1; }
  done
done
if [ -r /usr/share/bash-completion/bash_completion ]; then
  # adr-dump --ke completes to --key=, as a person at a terminal would see it.
  got=$(bash -c 'source /usr/share/bash-completion/bash_completion
    source "$1/docs/completion/adr-dump"
    COMP_WORDS=(adr-dump --ke) COMP_CWORD=1 COMP_LINE="adr-dump --ke" COMP_POINT=13
    _adr_dump adr-dump --ke adr-dump 2>/dev/null; echo "${COMPREPLY[*]}"' bash "$source_dir")
  [ "$got" = --key= ] || { echo "adr-dump --ke completed to '$got'" >&2; status=1; }
fi
exit $status
