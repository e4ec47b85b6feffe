#!/usr/bin/env bash
# The manual pages: man formats each without a warning, and lexgrog finds
# its NAME line (what whatis and apropos show).
set -uo pipefail
failures=0
for page in "$@"; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "FAIL: $page: $warnings"
    failures=$((failures + 1))
  fi
  if ! lexgrog "$page"; then
    echo "FAIL: $page: lexgrog finds no NAME line"
    failures=$((failures + 1))
  fi
done
exit $((failures > 0))
