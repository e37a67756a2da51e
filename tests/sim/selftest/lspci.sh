#!/bin/bash
# libpci (through lspci) sees exactly the described boards, with the fixed names.
# Runs inside `qzsim run` on the default boards; compares with the expected listing next to it.
set -u
expected=$(dirname "$0")/default.lspci
if ! diff -u "$expected" <(lspci -D -nn -vmm); then
    echo "FAIL: lspci -D -nn -vmm differs from $expected"
    exit 1
fi
# The numeric view must not depend on the names either.
[ "$(lspci -n | wc -l)" = 2 ] || { echo "FAIL: lspci -n lists other devices"; exit 1; }
echo "lspci self-test passed"
