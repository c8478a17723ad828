#!/bin/sh
# Only the LMDB engine includes lmdb.h: production code elsewhere holds the storage
# interface. (Tests of the engine and the benchmark of LMDB's own floor may include it.)
cd "$1" || exit 2
found=$(grep -rlE '#include[[:space:]]*[<"]lmdb\.h[>"]' --include='*.cc' --include='*.h' . |
        grep -vE '^\./(storage/lmdb|tests|bench|build[^/]*)/')
if [ -n "$found" ]; then
  echo "lmdb.h included outside storage/lmdb:" >&2
  echo "$found" >&2
  exit 1
fi
