#!/usr/bin/env bash
# scanharness-symbolize on real reports:
#   symbolize_test.sh READER HARNESS TEST_ENGINE [WINE | --from-symbols]
# The harness and the test engine are copied side by side, the engine faults
# with an access violation (TE:FAULT segv), and the reader must name the
# engine's faulting function and the harness's scan function in their
# modules. With WINE (the path of wine64) the pair is a Windows build, run
# under Wine; otherwise the run is made with setarch -R, as documented.
# With --from-symbols the pair is a build that cannot run here (32-bit
# Windows): the report is made up from the two functions' addresses in the
# symbol tables, at their image bases, which checks the reader's mapping and
# naming for that format.
# An address in no module must come out as "unknown".
set -euo pipefail
reader=$1
harness=$2
engine=$3
wine=${4:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/scan"
cp "$harness" "$work/bin/"
cp "$engine" "$work/bin/"
program=$work/bin/$(basename "$harness")
engine_file=$(basename "$engine")
printf 'TE:FAULT segv\n' >"$work/scan/fault"

# The address of the first symbol whose name contains $2, in file $1.
symbol_address() {
  nm "$1" | awk -v part="$2" 'index($3, part) && !found { found = "0x" $1 } END { print found }'
}

status=0
if [ "$wine" = --from-symbols ]; then
  fault=$(($(symbol_address "$engine" writeNowhere) + 1))
  caller=$(($(symbol_address "$harness" 7scanRun) + 5))
  printf 'Scanning using DLL Test engine 1.0\r\nRuntime error 216 at 0x%08X\r\n  0x%08X\r\n  0x%08X\r\n\r\n' \
    "$fault" "$fault" "$caller" >"$work/report"
  status=216
elif [ -n "$wine" ]; then
  (cd "$work/scan" && "$wine" "$program" >"$work/report") || status=$?
else
  (cd "$work/scan" && setarch -R "$program" >"$work/report") || status=$?
fi
[ "$status" -eq 216 ] || { echo "FAIL: the faulting run ended with $status"; cat "$work/report"; exit 1; }
# A made-up address far from any module, as a last caller line.
sed -i '$d' "$work/report"
printf '  0x0000000000000010\r\n\r\n' >>"$work/report"

"$reader" --harness "$program" "$work/report" >"$work/symbolized"
cat "$work/symbolized"
failures=0
expect() { # what regex
  grep -qE "$2" "$work/symbolized" || { echo "FAIL: no line with $1"; failures=$((failures + 1)); }
}
expect "the engine's faulting function" "^  0x[0-9A-F]+ ${engine_file//./\\.}\+0x[0-9a-f]+ .*writeNowhere.* .*faults\.cc:[0-9]+"
expect "the harness's scan function" "^  0x[0-9A-F]+ $(basename "$program" | sed 's/\./\\./g')\+0x[0-9a-f]+ harness::scanRun\(\) .*scan_run\.cc:[0-9]+"
expect "the unknown address" "^  0x0000000000000010 unknown$"
# The first address line is the faulting instruction and names the same
# function as the report's head line.
head_address=$(grep -m1 -oE 'at 0x[0-9A-F]+' "$work/symbolized" | cut -c4-)
first_line=$(grep -m1 -E '^  0x' "$work/symbolized")
[[ $first_line =~ ^\ \ $head_address\ .*writeNowhere ]] ||
  { echo "FAIL: the first address line is not the fault"; failures=$((failures + 1)); }
exit $((failures > 0))
