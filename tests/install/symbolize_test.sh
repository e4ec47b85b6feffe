#!/usr/bin/env bash
# scanharness-symbolize on real reports:
#   symbolize_test.sh READER HARNESS TEST_ENGINE OTHER_ENGINE [LAUNCHER | --from-symbols]
# The harness and the test engine are copied side by side and the engine
# faults; the reader must name the engine's faulting function and the
# harness's scan function in their modules, from the report and its module
# map (standard output and standard error in one file), with the system's
# address-space randomisation on. Then the cases a user meets:
#   - a fault in the engine's code built optimised, without frame pointers;
#   - the engine without debug information (its symbols kept);
#   - the engine stripped, its debug information in a separate file found
#     by build ID (Linux);
#   - another engine in place of the one that ran: refused (status 3), the
#     module named;
#   - a report without a module map, read the old way (Linux: made with
#     setarch -R; Windows: at the image bases);
#   - no such file, and a file without a report: status 1;
#   - --json: one object per address.
# LAUNCHER runs a Windows build (wine64, or tools/i686-run for the i686
# build in its VM). With --from-symbols the pair is a build that cannot run
# here: the report is made up from the two functions' addresses in the symbol
# tables, at their image bases, which checks the old way's mapping for that
# format.
set -euo pipefail
reader=$1
harness=$2
engine=$3
other=$4
launcher=${5:-}

# A Windows build lives in a build folder of its own, which may never have
# been built here: the test is then skipped (status 77), saying which.
for file in "$harness" "$engine" "$other"; do
  if [[ $harness == *.exe && ! -f $file ]]; then
    echo "SKIPPED: the report reader on the Windows build in $(dirname "$(dirname "$harness")"): $file has not been built"
    exit 77
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/scan"
cp "$harness" "$work/bin/"
cp "$engine" "$work/bin/"
program=$work/bin/$(basename "$harness")
engine_file=$(basename "$engine")
program_file=$(basename "$program")
windows=0
[ "$(head -c 2 "$harness")" != MZ ] || windows=1

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect() { # file what regex
  grep -qE "$3" "$1" || fail "$2: no line with $3 in $1"
}
re() { sed 's/[.+]/\\&/g' <<<"$1"; }

# Runs the harness on a folder holding one file with `command`; the report
# and its module map go to `out`.
run_fault() { # command out [plain]
  rm -f "$work/scan/"*
  printf '%s\n' "$1" >"$work/scan/fault"
  local status=0
  if [ -n "$launcher" ]; then
    (cd "$work/scan" && "$launcher" "$program" >"$2" 2>&1) || status=$?
  elif [ "${3:-}" = setarch ]; then
    (cd "$work/scan" && setarch -R "$program" >"$2") || status=$?
  else
    (cd "$work/scan" && "$program" >"$2" 2>&1) || status=$?
  fi
  [ "$status" -eq 216 ] || { fail "the faulting run ended with $status"; cat "$2"; }
}

# The symbol whose name contains $2, in file $1.
symbol_address() {
  nm "$1" | awk -v part="$2" 'index($3, part) && !found { found = "0x" $1 } END { print found }'
}

if [ "$launcher" = --from-symbols ]; then
  fault=$(($(symbol_address "$engine" writeNowhere) + 1))
  caller=$(($(symbol_address "$harness" 7scanRun) + 5))
  printf 'Scanning using DLL Test engine 1.0\r\nRuntime error 216 at 0x%08X\r\n  0x%08X\r\n  0x%08X\r\n  0x00000010\r\n\r\n' \
    "$fault" "$fault" "$caller" >"$work/report"
  "$reader" --harness "$program" "$work/report" >"$work/read" || fail "status $?"
  cat "$work/read"
  expect "$work/read" "the engine's faulting function" "^  0x[0-9A-F]+ $(re "$engine_file")\+0x[0-9a-f]+ .*writeNowhere.* .*faults\.cc:[0-9]+"
  expect "$work/read" "the harness's scan function" "^  0x[0-9A-F]+ $(re "$program_file")\+0x[0-9a-f]+ harness::scanRun\(\) .*scan_run\.cc:[0-9]+"
  expect "$work/read" "the unknown address" "^  0x00000010 unknown$"
  exit $((failures > 0))
fi

# From the report and its module map, randomisation on.
run_fault "TE:FAULT segv" "$work/report"
"$reader" "$work/report" >"$work/read" || fail "reading the report: status $?"
cat "$work/read"
expect "$work/read" "the engine's faulting function" "^  0x[0-9A-F]+ $(re "$engine_file")\+0x[0-9a-f]+ .*writeNowhere.* .*faults\.cc:[0-9]+"
expect "$work/read" "the harness's scan function" "^  0x[0-9A-F]+ $(re "$program_file")\+0x[0-9a-f]+ harness::scanRun\(\) .*scan_run\.cc:[0-9]+"
head_address=$(grep -m1 -oE 'at 0x[0-9A-F]+' "$work/read" | cut -c4-)
first_line=$(grep -m1 -E '^  0x' "$work/read")
[[ $first_line =~ ^\ \ $head_address\ .*writeNowhere ]] || fail "the first address line is not the fault"

# JSON: one object per address line.
"$reader" --json "$work/report" >"$work/json" || fail "--json: status $?"
python3 - "$work/json" "$work/report" <<'EOF' || fail "--json"
import json, re, sys
records = [json.loads(line) for line in open(sys.argv[1])]
addresses = re.findall(r"^  (0x[0-9A-F]+)\r?$", open(sys.argv[2]).read(), re.M)
assert [r["address"] for r in records] == addresses, (records, addresses)
for key in ("module", "offset", "function", "file", "line", "inlined-by"):
    assert all(key in r for r in records), key
assert "writeNowhere" in (records[0]["function"] or ""), records[0]
EOF

# Optimised code without frame pointers: the faulting function is named.
run_fault "TE:FAULT thread-null-argument" "$work/optimised"
"$reader" "$work/optimised" >"$work/read-optimised" || fail "optimised: status $?"
expect "$work/read-optimised" "the optimised engine function" "^  0x[0-9A-F]+ $(re "$engine_file")\+0x[0-9a-f]+ readArgument .*optimised\.c:[0-9]+"

# Another engine in place of the one that ran: refused, and said which.
cp "$other" "$work/bin/$engine_file"
status=0
"$reader" "$work/report" >"$work/read-other" 2>"$work/read-other.err" || status=$?
[ "$status" -eq 3 ] || fail "another engine: status $status, not 3"
grep -q "module $(re "$engine_file"): its file does not match" "$work/read-other.err" ||
  fail "another engine: the module is not named: $(cat "$work/read-other.err")"
grep -q "writeNowhere\|ScanSingleFile" "$work/read-other" && fail "another engine: functions named from it"
cp "$engine" "$work/bin/"

# Without debug information (its symbols kept): the function, no line. The
# run is made again, since the file's identity changes with it.
strip --strip-debug -o "$work/bin/$engine_file" "$engine"
run_fault "TE:FAULT segv" "$work/no-debug"
"$reader" "$work/no-debug" >"$work/read-no-debug" || fail "without debug information: status $?"
expect "$work/read-no-debug" "the function without debug information" "^  0x[0-9A-F]+ $(re "$engine_file")\+0x[0-9a-f]+ .*writeNowhere.* \(no line information\)"
cp "$engine" "$work/bin/"

# Nothing to read: status 1 and a message.
for input in /no/such/file "$work/scan/fault"; do
  status=0
  "$reader" "$input" >/dev/null 2>"$work/nothing.err" || status=$?
  [ "$status" -eq 1 ] && [ -s "$work/nothing.err" ] || fail "$input: status $status"
done

if [ "$windows" = 0 ]; then
  # Stripped, with its debug information in a separate file found by build ID.
  build_id=$(readelf -n "$engine" | awk '/Build ID/ { print $3 }')
  mkdir -p "$work/debug/.build-id/${build_id:0:2}"
  objcopy --only-keep-debug "$engine" "$work/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
  strip --strip-all -o "$work/bin/$engine_file" "$engine"
  "$reader" --debug-dir "$work/debug" "$work/report" >"$work/read-stripped" || fail "stripped: status $?"
  expect "$work/read-stripped" "the stripped engine's function" "^  0x[0-9A-F]+ $(re "$engine_file")\+0x[0-9a-f]+ .*writeNowhere.* .*faults\.cc:[0-9]+"
  cp "$engine" "$work/bin/"

  # The old way: no module map, randomisation off.
  run_fault "TE:FAULT segv" "$work/old" setarch
  "$reader" --harness "$program" "$work/old" >"$work/read-old" || fail "the old way: status $?"
  expect "$work/read-old" "the old way" "^  0x[0-9A-F]+ $(re "$engine_file")\+0x[0-9a-f]+ .*writeNowhere.* .*faults\.cc:[0-9]+"
fi
exit $((failures > 0))
