#!/bin/sh
# The library exports exactly the committed symbol list.
# usage: exported_symbols.sh LIBRARY LIST
set -eu
# The sanitizer build adds its own instrumentation symbols; they are no interface.
actual=$(nm -D --defined-only "$1" | awk '{print $3}' | grep -v '^__odr_asan' | LC_ALL=C sort)
if ! printf '%s\n' "$actual" | diff -u "$2" -; then
    echo "exported symbols differ from $2 (update the list only for a deliberate interface change)" >&2
    exit 1
fi
