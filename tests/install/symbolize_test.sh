#!/usr/bin/env bash
# scanharness-symbolize on real reports:
#   symbolize_test.sh READER HARNESS TEST_ENGINE OTHER_ENGINE [LAUNCHER | --from-symbols]
# The harness and the test engine are copied side by side and the engine
# faults; the reader must name the engine's faulting function and the
# harness's scan function in their modules, from the report and its module
# map (standard output and standard error in one file), with the system's
# address-space randomisation on; on Linux, also in the frames of the crash
# record that comes before the map. Then the cases a user meets:
#   - a fault in the engine's code built optimised, without frame pointers;
#   - the engine without debug information (its symbols kept);
#   - the engine stripped, its debug information in a separate file found
#     by build ID (Linux);
#   - another engine in place of the one that ran: refused (status 3), the
#     module named;
#   - a report without a module map, read the old way (Linux: made with
#     setarch -R; Windows: at the image bases);
#   - no such file, and a file without a report: status 1;
#   - --json: one object per address, and one for the crash record;
#   - (Linux) a death by SIGTRAP: the crash record without a report, read
#     on its own, and with standard error apart from standard output;
#   - (Linux) a run under strace: the line that says faults are trapped
#     inside, then the module map without a record.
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
# The first frame of the crash record's faulting thread, as read: where the
# fault was.
faulting_frame() { # file
  awk '/^  thread [0-9]+ \(faulting\):$/ { getline; print; exit }' "$1"
}
expect_faulting_frame() { # file what regex
  faulting_frame "$1" | grep -qE "$3" || fail "$2: the record's faulting frame is [$(faulting_frame "$1")], not $3"
}

# Runs the harness on a folder holding one file with `command`; the report
# and its module map go to `out`.
run_fault() { # command out [plain]
  rm -f "$work/scan/"*
  printf '%s\n' "$1" >"$work/scan/fault"
  local status=0
  if [ -n "$launcher" ]; then
    (cd "$work/scan" && "$launcher" "$program" >"$2" 2>&1) || status=$?
  elif [ "${3:-}" = setarch ]; then
    (cd "$work/scan" && setarch -R "$program" >"$2" 2>"$2.err") || status=$?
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
fault_frame="^    0x[0-9A-F]+ $(re "$engine_file")\+0x[0-9a-f]+ .*writeNowhere.* .*faults\.cc:[0-9]+$"
if [ "$windows" = 0 ]; then
  # The crash record: its fields as written, every frame named.
  expect "$work/read" "the record's end" "^  end: run-time error 216$"
  expect "$work/read" "the record's file" "^  file: fault$"
  expect_faulting_frame "$work/read" "the crash record" "$fault_frame"
  expect "$work/read" "the record's scan function" "^    0x[0-9A-F]+ $(re "$program_file")\+0x[0-9a-f]+ harness::scanRun\(\) .*scan_run\.cc:[0-9]+"
  grep -E '^    0x[0-9A-F]+' "$work/read" | grep -qvE '^    0x[0-9A-F]+ [^ ]+\+0x[0-9a-f]+ ' &&
    fail "a frame of the record without its module: $(grep -E '^    0x' "$work/read")"
fi

# JSON: one object per address line, then one for the crash record with
# its frames as objects of the same kind.
"$reader" --json "$work/report" >"$work/json" || fail "--json: status $?"
python3 - "$work/json" "$work/report" <<'EOF' || fail "--json"
import json, re, sys
objects = [json.loads(line) for line in open(sys.argv[1])]
text = open(sys.argv[2]).read()
records = [o for o in objects if "crash" not in o]
addresses = re.findall(r"^  (0x[0-9A-F]+)\r?$", text, re.M)
assert [r["address"] for r in records] == addresses, (records, addresses)
for key in ("module", "offset", "function", "file", "line", "inlined-by"):
    assert all(key in r for r in records), key
assert "writeNowhere" in (records[0]["function"] or ""), records[0]
crashes = [o["crash"] for o in objects if "crash" in o]
if "\nCrash:" in text:
    assert len(crashes) == 1 and "crash" in objects[-1], objects
    [crash] = crashes
    assert (crash["end"], crash["call"], crash["file"]) == (
        "run-time error 216", "ScanSingleFile", "fault"), crash
    assert crash["registers"]["rip"].startswith("0x"), crash["registers"]
    frames = [f for stack in crash["stacks"] for f in stack["frames"]]
    assert [f["address"] for f in frames] == re.findall(r"^    (0x[0-9A-F]+)\r?$", text, re.M)
    faulting = crash["stacks"][0]
    assert faulting["role"] == "faulting", faulting
    assert "writeNowhere" in (faulting["frames"][0]["function"] or ""), faulting
else:
    assert crashes == [], crashes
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
grep -E '^ +0x' "$work/read-other" | grep -q "writeNowhere\|ScanSingleFile" &&
  fail "another engine: functions named from it"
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
  expect_faulting_frame "$work/read-stripped" "the stripped engine's record" "$fault_frame"
  cp "$engine" "$work/bin/"

  # A death by SIGTRAP: a crash record and its map on standard error, no
  # report. The record alone is read, and so is standard output with
  # standard error apart.
  printf 'TE:FAULT int3\n' >"$work/scan/fault"
  status=0
  (cd "$work/scan" && exec "$program" >"$work/trap.out" 2>"$work/trap.err") || status=$?
  [ "$status" -eq $((128 + 5)) ] || fail "the run with int3 ended with $status, not by SIGTRAP"
  grep -q '^Runtime error' "$work/trap.out" && fail "a report after SIGTRAP: $(cat "$work/trap.out")"
  trap_frame="^    0x[0-9A-F]+ $(re "$engine_file")\+0x[0-9a-f]+ [^(].* .*faults\.cc:[0-9]+$"
  for way in alone apart; do
    status=0
    if [ "$way" = alone ]; then
      "$reader" "$work/trap.err" >"$work/read-trap-$way" || status=$?
    else
      "$reader" --modules "$work/trap.err" "$work/trap.out" >"$work/read-trap-$way" || status=$?
    fi
    [ "$status" -eq 0 ] || fail "the record of SIGTRAP read $way: status $status"
    expect "$work/read-trap-$way" "the record of SIGTRAP read $way" "^  end: signal 5 \(SIGTRAP\)$"
    expect_faulting_frame "$work/read-trap-$way" "the record of SIGTRAP read $way" "$trap_frame"
    expect "$work/read-trap-$way" "the engine's call in the record of SIGTRAP read $way" "^    0x[0-9A-F]+ $(re "$engine_file")\+0x[0-9a-f]+ ScanSingleFile .*test_engine\.cc:[0-9]+"
  done

  # Under a tracer the harness says that faults are trapped inside, and
  # writes the module map without a record.
  if command -v strace >/dev/null; then
    printf 'TE:FAULT segv\n' >"$work/scan/fault"
    status=0
    (cd "$work/scan" && strace -o /dev/null "$program" >"$work/traced" 2>&1) || status=$?
    [ "$status" -eq 216 ] || fail "the run under strace ended with $status"
    expect "$work/traced" "the line of a run under strace" "^scanharness: faults are trapped inside the process"
    "$reader" "$work/traced" >"$work/read-traced" || fail "under strace: status $?"
    expect "$work/read-traced" "the report of a run under strace" "^  0x[0-9A-F]+ $(re "$engine_file")\+0x[0-9a-f]+ .*writeNowhere.* .*faults\.cc:[0-9]+"
  else
    echo "NOTE: strace is missing: the run under a tracer is not read"
  fi

  # The old way: no module map, randomisation off.
  run_fault "TE:FAULT segv" "$work/old" setarch
  "$reader" --harness "$program" "$work/old" >"$work/read-old" || fail "the old way: status $?"
  expect "$work/read-old" "the old way" "^  0x[0-9A-F]+ $(re "$engine_file")\+0x[0-9a-f]+ .*writeNowhere.* .*faults\.cc:[0-9]+"
fi
exit $((failures > 0))
