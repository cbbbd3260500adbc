#!/bin/sh
# The program of the executable-account tests: appends each argument it was
# given, in brackets, on its own line to the file $RECORD_ARGS_FILE; then
# sleeps $RECORD_ARGS_SLEEP seconds when that is set.
for a in "$0" "$@"; do
  printf '[%s]\n' "$a"
done >> "${RECORD_ARGS_FILE:?}"
if [ -n "${RECORD_ARGS_SLEEP:-}" ]; then
  exec sleep "$RECORD_ARGS_SLEEP"
fi
exit "${RECORD_ARGS_EXIT:-0}"
