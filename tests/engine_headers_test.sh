#!/bin/sh
# Only each engine includes its library's header (lmdb.h, libpq-fe.h): production code
# elsewhere holds the storage interface. (Tests of the engines and the benchmarks of the
# libraries' own floors may include them.)
cd "$1" || exit 2
status=0
for pair in "lmdb\.h:storage/lmdb" "libpq-fe\.h:storage/pg"; do
  header=${pair%%:*} home=${pair#*:}
  found=$(grep -rlE "#include[[:space:]]*[<\"]$header[>\"]" --include='*.cc' --include='*.h' . |
          grep -vE "^\./($home|tests|bench|build[^/]*)/")
  if [ -n "$found" ]; then
    echo "$(printf %s "$header" | tr -d '\\') included outside $home:" >&2
    echo "$found" >&2
    status=1
  fi
done
exit $status
