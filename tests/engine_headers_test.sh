#!/bin/sh
# The engines stay behind the storage interface: only each engine includes its library's
# header (lmdb.h, libpq-fe.h) and its own folder's headers; the engine choice alone
# includes the local engine, and nothing outside the server engine includes it (it is
# loaded from its own library). Tests and benchmarks of the engines themselves may.
cd "$1" || exit 2
status=0
outside() {  # outside PATTERN ALLOWED_FOLDERS: files including PATTERN outside them.
  grep -rlE "#include[[:space:]]*[<\"]$1" --include='*.cc' --include='*.h' --include='*.c' . |
    grep -vE "^\./($2|tests|bench|build[^/]*)/"
}
for rule in "lmdb\.h[>\"]:storage/lmdb" "libpq-fe\.h[>\"]:storage/pg" \
            "storage/lmdb/:storage/lmdb|choice" "storage/pg/:storage/pg"; do
  pattern=${rule%%:*} allowed=${rule#*:}
  found=$(outside "$pattern" "$allowed")
  if [ -n "$found" ]; then
    echo "$(printf %s "$pattern" | tr -d '\\[]>"') included outside $allowed:" >&2
    echo "$found" >&2
    status=1
  fi
done
exit $status
