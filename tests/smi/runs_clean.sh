#!/bin/sh
# Runs a program of the sanitizer build as a user would start it, without the test
# environment's sanitizer options; it must end with status 0 and nothing on standard error.
#   runs_clean.sh PROGRAM [ARG...]
err=$(env -u LSAN_OPTIONS -u ASAN_OPTIONS -u UBSAN_OPTIONS "$@" 2>&1 >/dev/null)
status=$?
if [ "$status" -ne 0 ] || [ -n "$err" ]; then
  printf 'status %d, standard error:\n%s\n' "$status" "$err"
  exit 1
fi
