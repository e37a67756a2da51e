# Shared by the shell self-tests: check <description> <expected> <actual> counts mismatches in $fails.
fails=0
check() {
    if [ "$2" != "$3" ]; then
        printf 'FAIL: %s\n  expected: %q\n  actual:   %q\n' "$1" "$2" "$3"
        fails=$((fails + 1))
    fi
}
# finish <name>: the exit status of the self-test.
finish() {
    [ $fails -eq 0 ] && echo "$1 self-test passed"
    exit $((fails > 0))
}
