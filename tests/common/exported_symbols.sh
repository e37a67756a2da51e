#!/usr/bin/env bash
# The library exports exactly the committed list of symbols: exported_symbols.sh LIBRARY LIST
set -euo pipefail
diff -u "$2" <(nm -D --defined-only "$1" | awk '$2 ~ /^[TDBVWRGi]$/ {print $3}' | sort)
