#!/bin/sh
# Runs one test program of the win32 build under wine, quietly. Wine itself
# now and then dies by a signal while a program exits, after the program has
# printed that every test passed (seen on loaded machines, once in many
# hundred runs; not reproducible alone). Only such a run is tried once more,
# with a line saying so; any other result, a failed test or a crash before
# the verdict, is passed on as it is.
export WINEDEBUG=-all
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
wine "$@" >"$dir/out" 2>"$dir/err"
status=$?
if [ "$status" -gt 128 ] && grep -q '^\[  PASSED  \]' "$dir/out" && ! grep -q '^\[  FAILED  \]' "$dir/out"; then
    cat "$dir/out"
    cat "$dir/err" >&2
    echo "wine-run: wine died by signal $((status - 128)) after the program passed; running it once more" >&2
    wine "$@" >"$dir/out" 2>"$dir/err"
    status=$?
fi
cat "$dir/out"
cat "$dir/err" >&2
exit "$status"
