#!/bin/sh
# The environment is read in one place, the engine choice (choice/settings.cc): no other
# object of the product (the module, the engines, the file handler, the loader, the tools)
# refers to getenv, secure_getenv or environ. Tests and benchmarks may. $1: the build tree.
cd "$1" || exit 2
objects=$(find . -name '*.o' -path '*/CMakeFiles/*' | grep -vE '^\./(tests|bench|choice)/' | sort)
if [ -z "$objects" ]; then
  echo "no objects of the product under $1: build it first" >&2
  exit 2
fi
found=$(nm -A -u $objects 2>/dev/null |
        grep -E '[[:space:]]U[[:space:]]+(__)?(secure_)?getenv$|[[:space:]]U[[:space:]]+(__)?environ$')
if [ -n "$found" ]; then
  echo "the environment is read outside choice/:" >&2
  echo "$found" >&2
  exit 1
fi
