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
#   - the engine's file gone: status 5, the module named and --search
#     advised; found with --search;
#   - the output cut inside the module map: status 6;
#   - the module map holds one line per module;
#   - (Linux) the engine removed while it ran, shown "(deleted)": found
#     under --search by its build ID;
#   - (Linux) the programs in a folder whose name holds every byte a name
#     can hold, and (everywhere) in one named outside the BMP: the map's
#     paths read back as those bytes;
#   - a report without a module map, read the old way (Linux: made with
#     setarch -R; Windows: at the image bases), and said so (status 7);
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
# The programs lie in a folder named like an escape ("\x64" after the
# backslash of a Windows path): the map's paths must read back as they are.
bin=$work/x64
mkdir -p "$bin" "$work/scan"
cp "$harness" "$bin/"
cp "$engine" "$bin/"
# A Windows harness loads its early library and starts its watcher from its
# own folder.
for companion in scanharness-early.dll scanharness-watcher.exe; do
  [ ! -f "$(dirname "$harness")/$companion" ] || cp "$(dirname "$harness")/$companion" "$bin/"
done
program=$bin/$(basename "$harness")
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
  status=0
  "$reader" --harness "$program" "$work/report" >"$work/read" 2>"$work/read.err" || status=$?
  [ "$status" -eq 7 ] || fail "without a module map: status $status, not 7"
  grep -q "the report has no module map" "$work/read.err" || fail "without a module map: not said"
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
# One line per module, however many segments or sections it is mapped as.
repeated=$(sed -n '/^Modules:\r\?$/,$p' "$work/report" | grep -E '^  0x' | awk '{ $1 = $2 = ""; print }' | sort | uniq -d)
[ -z "$repeated" ] || fail "the module map lists a module twice: $repeated"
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
    pc = crash["registers"].get("rip") or crash["registers"].get("eip") or ""
    assert pc.startswith("0x"), crash["registers"]
    frames = [f for stack in crash["stacks"] for f in stack["frames"]]
    assert [f["address"] for f in frames] == re.findall(r"^    (0x[0-9A-F]+)\r?$", text, re.M)
    faulting = crash["stacks"][0]
    assert faulting["role"] == "faulting", faulting
    assert "writeNowhere" in (faulting["frames"][0]["function"] or ""), faulting
else:
    assert crashes == [], crashes
EOF

# Optimised code without frame pointers: the faulting function is named.
# The thread's outer frames lie in the system's libraries, which a Windows
# build finds at paths of its own (C:\windows\system32): those alone may
# be unverified there, and said so.
run_fault "TE:FAULT thread-null-argument" "$work/optimised"
status=0
"$reader" "$work/optimised" >"$work/read-optimised" 2>"$work/read-optimised.err" || status=$?
if [ "$status" -ne 0 ]; then
  if [ "$windows" = 0 ] || [ "$status" -ne 5 ] ||
    grep -qE "module ($(re "$engine_file")|$(re "$program_file")):" "$work/read-optimised.err"; then
    fail "optimised: status $status: $(cat "$work/read-optimised.err")"
  fi
fi
expect "$work/read-optimised" "the optimised engine function" "^  0x[0-9A-F]+ $(re "$engine_file")\+0x[0-9a-f]+ readArgument .*optimised\.c:[0-9]+"

# Another engine in place of the one that ran: refused, and said which.
cp "$other" "$bin/$engine_file"
status=0
"$reader" "$work/report" >"$work/read-other" 2>"$work/read-other.err" || status=$?
[ "$status" -eq 3 ] || fail "another engine: status $status, not 3"
grep -q "module $(re "$engine_file"): its file does not match" "$work/read-other.err" ||
  fail "another engine: the module is not named: $(cat "$work/read-other.err")"
grep -E '^ +0x' "$work/read-other" | grep -q "writeNowhere\|ScanSingleFile" &&
  fail "another engine: functions named from it"
cp "$engine" "$bin/"

# The engine's file gone: said, with what to do; found with --search.
mkdir "$work/moved"
mv "$bin/$engine_file" "$work/moved/"
status=0
"$reader" "$work/report" >"$work/read-moved" 2>"$work/read-moved.err" || status=$?
[ "$status" -eq 5 ] || fail "the engine moved: status $status, not 5"
grep -q "module $(re "$engine_file"): no file of it found.*--search DIR" "$work/read-moved.err" ||
  fail "the engine moved: not said: $(cat "$work/read-moved.err")"
status=0
"$reader" --search "$work/moved" "$work/report" >"$work/read-moved" 2>"$work/read-moved.err" ||
  status=$?
[ "$status" -eq 0 ] || fail "the engine moved, with --search: status $status"
expect "$work/read-moved" "the moved engine's function" "^  0x[0-9A-F]+ $(re "$engine_file")\+0x[0-9a-f]+ .*writeNowhere.* .*faults\.cc:[0-9]+"
mv "$work/moved/$engine_file" "$bin/"

# The output cut inside the module map's last line: said so.
last_module=$(grep -aE $'^  0x[0-9A-F]+ 0x[0-9A-F]+ .*\r$' "$work/report" | tail -n 1)
if [ "$(grep -caE '^  0x[0-9A-F]+ 0x[0-9A-F]+ ' "$work/report")" -gt 1 ]; then
  size=$(stat -c %s "$work/report")
  head -c $((size - $(printf %s "$last_module" | wc -c) + 19)) "$work/report" >"$work/cut"
  status=0
  "$reader" "$work/cut" >"$work/read-cut" 2>"$work/read-cut.err" || status=$?
  [ "$status" -eq 6 ] || fail "the map cut short: status $status, not 6"
  grep -qF "cut short (inside the module map)" "$work/read-cut.err" ||
    fail "the map cut short: not said: $(cat "$work/read-cut.err")"
else
  fail "the module map of the faulting run lists one module"
fi

# Without debug information (its symbols kept): the function, no line. The
# run is made again, since the file's identity changes with it.
strip --strip-debug -o "$bin/$engine_file" "$engine"
run_fault "TE:FAULT segv" "$work/no-debug"
"$reader" "$work/no-debug" >"$work/read-no-debug" || fail "without debug information: status $?"
expect "$work/read-no-debug" "the function without debug information" "^  0x[0-9A-F]+ $(re "$engine_file")\+0x[0-9a-f]+ .*writeNowhere.* \(no line information\)"
cp "$engine" "$bin/"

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
  strip --strip-all -o "$bin/$engine_file" "$engine"
  "$reader" --debug-dir "$work/debug" "$work/report" >"$work/read-stripped" || fail "stripped: status $?"
  expect "$work/read-stripped" "the stripped engine's function" "^  0x[0-9A-F]+ $(re "$engine_file")\+0x[0-9a-f]+ .*writeNowhere.* .*faults\.cc:[0-9]+"
  expect_faulting_frame "$work/read-stripped" "the stripped engine's record" "$fault_frame"
  cp "$engine" "$bin/"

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

  # The old way: no module map, randomisation off: read, and said that it
  # was read against the files installed now.
  run_fault "TE:FAULT segv" "$work/old" setarch
  status=0
  "$reader" --harness "$program" "$work/old" >"$work/read-old" 2>"$work/read-old.err" || status=$?
  [ "$status" -eq 7 ] || fail "the old way: status $status, not 7"
  grep -q "the report has no module map" "$work/read-old.err" || fail "the old way: not said"
  expect "$work/read-old" "the old way" "^  0x[0-9A-F]+ $(re "$engine_file")\+0x[0-9a-f]+ .*writeNowhere.* .*faults\.cc:[0-9]+"
fi
if [ "$windows" = 0 ]; then
  # The engine removed while it ran: the map names it "(deleted)"; a copy
  # under another name is found under --search by its build ID.
  mkdir "$work/gone" "$work/kept"
  cp "$harness" "$engine" "$work/gone/"
  cp "$engine" "$work/kept/engine-build.so"
  rm -f "$work/scan/"*
  printf 'TE:SHELL rm -f %s\n' "$work/gone/$engine_file" >"$work/scan/remove"
  printf 'TE:FAULT segv\n' >"$work/scan/fault"
  # The scan takes the folder's entries in the order the system lists them
  # (creation order, or an order of their names): the removal must come
  # first.
  for name in f1 f2 f3 f4 f5 f6 f7 f8; do
    [ "$(ls -U "$work/scan" | head -n 1)" != remove ] || break
    mv "$work/scan/"f* "$work/scan/$name"
  done
  if [ "$(ls -U "$work/scan" | head -n 1)" = remove ]; then
    status=0
    (cd "$work/scan" && "$work/gone/$program_file" >"$work/deleted" 2>&1) || status=$?
    [ "$status" -eq 216 ] || fail "the run that removes its engine ended with $status"
    grep -qa "$(re "$engine_file") (deleted)"$'\r$' "$work/deleted" ||
      fail "the removed engine is not shown as deleted: $(grep -a '^  0x.* 0x' "$work/deleted")"
    status=0
    "$reader" "$work/deleted" >/dev/null 2>"$work/read-deleted.err" || status=$?
    [ "$status" -eq 5 ] || fail "the removed engine without --search: status $status, not 5"
    status=0
    "$reader" --search "$work/kept" "$work/deleted" >"$work/read-deleted" 2>"$work/read-deleted.err" ||
      status=$?
    [ "$status" -eq 0 ] || fail "the removed engine with --search: status $status: $(cat "$work/read-deleted.err")"
    expect "$work/read-deleted" "the removed engine's function" "^  0x[0-9A-F]+ $(re "$engine_file")\+0x[0-9a-f]+ .*writeNowhere.* .*faults\.cc:[0-9]+"
  else
    echo "NOTE: this file system lists the folder in an order the test cannot set: the removed engine is not read"
  fi

  # A folder whose name holds every byte a name can hold (all but NUL and
  # "/"): the map's paths read back as its bytes, and the modules are found.
  every=$work/$(python3 -c 'import sys; sys.stdout.buffer.write(bytes(b for b in range(1, 256) if b != 0x2F))')
  mkdir "$every"
  cp "$harness" "$engine" "$every/"
  printf 'TE:FAULT segv\n' >"$work/scan/fault"
  status=0
  (cd "$work/scan" && "$every/$program_file" >"$work/every" 2>&1) || status=$?
  [ "$status" -eq 216 ] || fail "the run from the every-byte folder ended with $status"
  status=0
  "$reader" --json "$work/every" >"$work/read-every" || status=$?
  [ "$status" -eq 0 ] || fail "the every-byte folder: status $status"
  python3 - "$work/read-every" "$every" <<'EOF' || fail "the every-byte folder's paths"
import json, os, sys
folder = os.fsencode(sys.argv[2])
objects = [json.loads(line) for line in open(sys.argv[1])]
images = [o["image"] for o in objects if "crash" not in o]
images += [f["image"] for o in objects if "crash" in o
           for stack in o["crash"]["stacks"] for f in stack["frames"]]
printed = {image["path-printed"] for image in images if image}
def escape(path):
    return b"".join(b"\\x%02X" % b if b < 0x20 or b in (0x5C, 0x7F) else bytes([b])
                    for b in path).decode("utf-8", "surrogateescape")
for name in (b"libtavi_kor.so", b"scanharness"):
    want = escape(folder + b"/" + name)
    assert want in printed, (want, printed)
assert all(image["file"] for image in images if image), images
EOF
fi
# The i686 route's VM runs Wine without the locale data that would let it
# take a name outside ASCII from the command line; there the folder is left
# out, and said so.
if [ "$(basename "${launcher:-}")" = i686-run ]; then
  echo "note: the folder outside the BMP is left out on the i686 route (no UTF-8 locale in its VM)"
else
  # A folder named outside the BMP (a surrogate pair in the Windows loader's
  # UTF-16, which the map must write as one UTF-8 character): the map's paths
  # of the harness and the engine read back exactly, and their files are
  # found.
  plane=$work/$'\xf0\x9d\x84\x9e'
  mkdir "$plane"
  cp "$bin/"* "$plane/"
  printf 'TE:FAULT segv\n' >"$work/scan/fault"
  status=0
  if [ -n "$launcher" ]; then
    (cd "$work/scan" && "$launcher" "$plane/$program_file" >"$work/plane" 2>&1) || status=$?
  else
    (cd "$work/scan" && "$plane/$program_file" >"$work/plane" 2>&1) || status=$?
  fi
  [ "$status" -eq 216 ] || fail "the run from the folder outside the BMP ended with $status"
  # The harness finds its watcher in such a folder too.
  ! grep -q "faults are trapped inside" "$work/plane" ||
    fail "the run from the folder outside the BMP was not watched: $(cat "$work/plane")"
  "$reader" --json "$work/plane" >"$work/read-plane" 2>"$work/read-plane.err" || true
  python3 - "$work/read-plane" "$plane" "$windows" "$engine_file" "$program_file" <<'EOF' ||
import json, os, sys
read, folder, windows, names = sys.argv[1], os.fsencode(sys.argv[2]), sys.argv[3], sys.argv[4:]
objects = [json.loads(line) for line in open(read)]
images = [o["image"] for o in objects if "crash" not in o]
images += [f["image"] for o in objects if "crash" in o
           for stack in o["crash"]["stacks"] for f in stack["frames"]]
def escape(path):
    return b"".join(b"\\x%02X" % b if b < 0x20 or b in (0x5C, 0x7F) else bytes([b])
                    for b in path).decode("utf-8", "surrogateescape")
for name in names:
    path = folder + b"/" + os.fsencode(name)
    if windows == "1":
        path = b"Z:" + path.replace(b"/", b"\\")
    found = [image for image in images if image and image["path-printed"] == escape(path)]
    assert found, (escape(path), {image["path-printed"] for image in images if image})
    assert all(image["file"] and image["path"] == path.decode() for image in found), found
EOF
    fail "the folder outside the BMP: $(cat "$work/read-plane.err")"
fi

exit $((failures > 0))
