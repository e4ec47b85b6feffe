#!/usr/bin/env bash
# Builds the packages and tries the Debian ones on this machine, as root:
#   tools/package-test.sh [LINUX_BUILD [WIN64_BUILD WIN32_BUILD]]
# - cpack -G DEB in the Linux build: scanharness, scanharness-dev, (when
#   the ClamAV engine is built) scanharness-engine-clamav, and the -dbgsym
#   packages of the two with binaries;
# - lintian on all of them: no error and no warning; the shipped binaries
#   stripped, each with a build ID;
# - dpkg -i of all but the -dbgsym packages; scanharness from PATH on a
#   sample folder with the reference engine, then with the ClamAV engine
#   after the documented switch (update-alternatives): with the system's
#   database folder missing, empty and holding signatures (each in a mount
#   namespace of its own; skipped where none can be made), with the test
#   database named, and with this machine's folder as it is; then back;
# - scanharness-symbolize on a report of the installed program and on one of
#   the reference engine: no source lines, then dpkg -i of the -dbgsym
#   packages, and file:line for both;
# - the corpus runner from PATH, its byte code made at installation, its
#   compiled walk found where the package puts it; man
#   finds every page; the kit is found by
#   pkg-config; the -dev package's example engines (C and C++) build with
#   their Makefile and their CMake project and run under the program;
# - dpkg -r of all of them leaves none of their files, no alternative and
#   no /usr/lib/scanharness or Python package folder behind (they have no configuration files, so a
#   purge, which the clean-up makes in any case, removes nothing more);
# - cpack -G ZIP in each Windows build: the program and tavi_kor.DLL side by
#   side in the archive.
# It installs into the system: it refuses to run unless as root, and removes
# what it installed even when a check fails.
set -euo pipefail
shopt -s extglob
cd "$(dirname "$0")/.."
linux_build=$(realpath "${1:-build}")
win64_build=${2:-build-win64}
win32_build=${3:-build-win32}
[ "$(id -u)" -eq 0 ] || { echo "package-test.sh: run as root (it installs packages)" >&2; exit 2; }

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

rm -rf "$linux_build/packages"
(cd "$linux_build" && cpack -G DEB >/dev/null)
mapfile -t debs < <(ls "$linux_build"/packages/*.deb)
names=()
for deb in "${debs[@]}"; do
  names+=("$(dpkg-deb -f "$deb" Package)")
  printf '%s: %s bytes\n' "$(basename "$deb")" "$(stat -c %s "$deb")"
done

work=$(mktemp -d)
cleanup() {
  dpkg --purge "${names[@]}" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# Debian's package checker: no error and no warning on any package (what the
# packages do on purpose carries an override with its reason).
if ! lintian --fail-on error,warning "${debs[@]}" >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log" >&2
  fail "lintian"
fi

# The programs and libraries are shipped stripped, with a build ID, and
# their debug information in the -dbgsym packages.
for deb in "${debs[@]}"; do
  [[ $deb == *-dbgsym_* ]] && continue
  mkdir -p "$work/unpacked" && dpkg-deb -x "$deb" "$work/unpacked"
done
while read -r file; do
  sections=$(readelf -S -W "$file")
  ! grep -qE ' \.(symtab|debug_info) ' <<<"$sections" || fail "${file#"$work/unpacked"} is not stripped"
  readelf -n "$file" | grep -q 'Build ID' || fail "${file#"$work/unpacked"} has no build ID"
done < <(find "$work/unpacked" -type f -exec sh -c 'head -c 4 "$1" | grep -q ELF' sh {} \; -print)

# Installed without the debug packages first, then with them.
plain=() debug=()
for deb in "${debs[@]}"; do
  if [[ $deb == *-dbgsym_* ]]; then debug+=("$deb"); else plain+=("$deb"); fi
done
dpkg -i "${plain[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i"; exit 1; }

sample=$work/sample
mkdir "$sample"
printf 'text\n' >"$sample/clean.txt"
printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$' 'EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' \
  >"$sample/eicar.com"
# Lines sorted: the directory's order is the system's.
expect_run() { # what expected-lines...
  local what=$1 actual expected status=0
  shift
  actual=$(cd "$sample" && env -i PATH=/usr/bin:/bin scanharness | tr -d '\r' | sort) || status=$?
  expected=$(printf '%s\n' "$@" | sort)
  [ "$status" -eq 0 ] && [ "$actual" = "$expected" ] ||
    fail "$what: status $status, output [$actual]"
}
[ "$(command -v scanharness)" = /usr/bin/scanharness ] || fail "scanharness is not on PATH"
expect_run "reference engine" "Scanning using DLL Reference engine 1.0" \
  "clean.txt:  	OK" "eicar.com:  	EICAR-Test-File"
if [[ " ${names[*]} " == *" scanharness-engine-clamav "* ]]; then
  update-alternatives --set scanharness-engine /usr/lib/scanharness/clamav >/dev/null
  # The ClamAV engine takes the system's database folder and nothing else
  # unless told: the test database only when named. Each case: how the
  # harness is started in the sample folder, the version line (a glob) and
  # the verdicts of clean.txt and eicar.com (globs).
  test_db=/usr/share/scanharness/clamav-test-db
  system_db=/var/lib/clamav
  clamav_case() { # what command version clean eicar
    local status=0 version verdicts
    (cd "$sample" && env -i PATH=/usr/bin:/bin sh -c "$2" >"$work/clamav.out") || status=$?
    version=$(head -n 1 "$work/clamav.out" | tr -d '\r')
    verdicts=$(tail -n +2 "$work/clamav.out" | tr -d '\r' | sort)
    # shellcheck disable=SC2053 # the expectations are globs
    [ "$status" -eq 0 ] && [[ $version == $3 ]] &&
      [[ $verdicts == "clean.txt:  	"$4$'\n'"eicar.com:  	"$5 ]] ||
      fail "ClamAV engine, $1: status $status, output [$(cat "$work/clamav.out")]"
  }
  # The system folder replaced for one run, in a mount namespace of its own:
  # missing, empty, or holding the test signatures.
  in_namespace() { # shell commands before the run
    printf 'unshare --mount --propagation private sh -c %q' \
      "mount -t tmpfs none /var/lib && mkdir $system_db && $1 && exec scanharness"
  }
  if unshare --mount --propagation private true 2>/dev/null; then
    clamav_case "no system database" "$(in_namespace "rmdir $system_db")" \
      "Scanning using DLL libclamav *, set-up failed: no database: $system_db is missing (install clamav-freshclam), or name one in TAVIKOR_CLAMAV_DB" \
      "ERROR: engine not set up" "ERROR: engine not set up"
    clamav_case "an empty system database folder" "$(in_namespace true)" \
      "Scanning using DLL libclamav *, set-up failed: no signatures in $system_db (run freshclam, or name a database in TAVIKOR_CLAMAV_DB)" \
      "ERROR: engine not set up" "ERROR: engine not set up"
    clamav_case "signatures in the system folder" "$(in_namespace "cp $test_db/* $system_db/")" \
      "Scanning using DLL libclamav *, 3 signatures from $system_db" \
      "OK" "ScanHarness.Test.EICAR-*.UNOFFICIAL"
  else
    echo "skipped: the ClamAV engine with the system folder replaced (no mount namespace here)"
  fi
  clamav_case "the test database, named" "TAVIKOR_CLAMAV_DB=$test_db scanharness" \
    "Scanning using DLL libclamav *, 3 signatures from $test_db" \
    "OK" "ScanHarness.Test.EICAR-*.UNOFFICIAL"
  # And on this machine as it is, whatever its folder holds: the version line
  # names the folder, with its signatures or the failed set-up.
  clamav_case "this machine's database" scanharness \
    "Scanning using DLL libclamav *, @(+([0-9]) signature?(s) from $system_db|set-up failed: *$system_db*)" \
    "@(OK|ERROR: engine not set up)" "*"
  update-alternatives --set scanharness-engine /usr/lib/scanharness/reference >/dev/null
  expect_run "reference engine again" "Scanning using DLL Reference engine 1.0" \
    "clean.txt:  	OK" "eicar.com:  	EICAR-Test-File"
fi
# The corpus runner from PATH, with its package where the package put it.
if ! env -i PATH=/usr/bin:/bin scanharness-corpus run --quiet "$sample" "$work/corpus-out" \
  >"$work/corpus.log" 2>&1; then
  fail "scanharness-corpus on the sample folder: $(cat "$work/corpus.log")"
elif ! grep -q '"EICAR-Test-File": 1' "$work/corpus-out/summary.json"; then
  fail "scanharness-corpus: no detection in $(cat "$work/corpus-out/summary.json")"
fi
# ... and its compiled walk, where the package put it.
walk=$(cd / && env -i PATH=/usr/bin:/bin python3 -c \
  'from scanharness_corpus import runner; print(runner.find_walker("/usr/bin/scanharness"))')
[ "$walk" = /usr/lib/scanharness/scanharness-corpus-walk ] ||
  fail "the corpus runner does not find its compiled walk: $walk"
# Reports read back with the installed reader: a real one, from the
# installed (stripped) program copied beside the build's test engine, which
# faults; and one made up from the installed reference engine's
# ScanSingleFile, at a base of its own, with the module map line the harness
# would write for it. Without the debug packages the reader names no source
# line of either; with them, file and line.
test_engine=$linux_build/engines/test/libtavi_kor.so
mkdir "$work/bin" "$work/faulting"
cp /usr/bin/scanharness "$test_engine" "$work/bin/"
printf 'TE:FAULT segv\n' >"$work/faulting/fault"
status=0
(cd "$work/faulting" && "$work/bin/scanharness" >"$work/report" 2>&1) || status=$?
[ "$status" -eq 216 ] || fail "the installed program on a faulting engine ended with $status"
reference=/usr/lib/scanharness/reference/libtavi_kor.so
base=0x7f0000000000
entry=$(nm -D --defined-only "$reference" | awk '$3 == "ScanSingleFile" { print $1 }')
extent=0
while read -r _ _ address _ _ size _; do
  extent=$((address + size))
done < <(readelf -l -W "$reference" | grep '^ *LOAD ')
printf 'Scanning using DLL Reference engine 1.0\r\nRuntime error 216 at 0x%X\r\n  0x%X\r\n\r\nModules:\r\n  0x%X 0x%X build-id:%s %s\r\n' \
  $((base + 0x$entry + 4)) $((base + 0x$entry + 4)) $((base)) $((base + (extent + 4095) / 4096 * 4096)) \
  "$(readelf -n "$reference" | awk '/Build ID/ { print $3 }')" "$reference" >"$work/reference-report"
read_reports() { # suffix
  scanharness-symbolize "$work/report" >"$work/read-harness$1" 2>&1 || true
  scanharness-symbolize "$work/reference-report" >"$work/read-reference$1" 2>&1 || true
}
read_reports -plain
! grep -qE '(scanharness|libtavi_kor\.so)\+0x[0-9a-f]+ .*\.cc:[0-9]+' \
  <(grep ' scanharness+' "$work/read-harness-plain") "$work/read-reference-plain" ||
  fail "source lines without the debug packages: $(cat "$work/read-harness-plain" "$work/read-reference-plain")"
dpkg -i "${debug[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i of the debug packages"; }
read_reports -debug
grep -qE '^  0x[0-9A-F]+ scanharness\+0x[0-9a-f]+ harness::scanRun\(\) .*scan_run\.cc:[0-9]+' "$work/read-harness-debug" ||
  fail "the installed program's frames without file:line: $(cat "$work/read-harness-debug")"
grep -qE '^  0x[0-9A-F]+ libtavi_kor\.so\+0x[0-9a-f]+ ScanSingleFile .*reference_engine\.cc:[0-9]+' "$work/read-reference-debug" ||
  fail "the reference engine without file:line: $(cat "$work/read-reference-debug")"
for name in "${names[@]}"; do
  dpkg -L "$name" >>"$work/files"
done

pages=(scanharness scanharness-symbolize scanharness-corpus)
[[ " ${names[*]} " != *" scanharness-engine-clamav "* ]] || pages+=(scanharness-engine-clamav)
for page in "${pages[@]}"; do
  [ -n "$(MANWIDTH=80 man "$page" 2>/dev/null | head -n 5)" ] || fail "man $page shows nothing"
done
[ "$(pkg-config --variable=engine_linux tavikor-engine 2>/dev/null)" = libtavi_kor.so ] ||
  fail "pkg-config does not find tavikor-engine"
cflags=$(pkg-config --cflags tavikor-engine 2>&1) || true
include=$(sed -n 's/^-I\([^ ]*\) .*/\1/p' <<<"$cflags")
[ -f "$include/tavi_kor.h" ] && [[ $cflags == *-DTAVIKOR_BUILDING* ]] ||
  fail "pkg-config --cflags tavikor-engine: $cflags"

# The -dev package's example engines build against the installed kit, with
# their Makefile and with their CMake project, and answer under a copy of
# the installed program (which loads the engine that lies beside it).
examples=/usr/share/doc/scanharness-dev/examples
run_example() { # what library
  local folder=$work/example-$1 actual
  mkdir "$folder"
  cp /usr/bin/scanharness "$2" "$folder/"
  actual=$(cd "$sample" && env -i PATH=/usr/bin:/bin "$folder/scanharness" | tr -d '\r' | sort) ||
    { fail "example engine $1: status $?, output [$actual]"; return; }
  [[ $actual == *"clean.txt:  	OK"* && $actual == *"Scanning using DLL Example C"* ]] ||
    fail "example engine $1: output [$actual]"
}
if [ ! -f "$examples/Makefile" ] || [ ! -f "$examples/CMakeLists.txt" ]; then
  fail "scanharness-dev ships no example engines in $examples"
else
  cp -r "$examples" "$work/examples"
  if make -C "$work/examples" >"$work/examples-make.log" 2>&1; then
    run_example c-make "$work/examples/c/libtavi_kor.so"
    run_example cxx-make "$work/examples/cxx/libtavi_kor.so"
  else
    fail "the example engines do not build with their Makefile: $(cat "$work/examples-make.log")"
  fi
  if cmake -S "$examples" -B "$work/examples-cmake" >"$work/examples-cmake.log" 2>&1 &&
    cmake --build "$work/examples-cmake" >>"$work/examples-cmake.log" 2>&1; then
    run_example c-cmake "$work/examples-cmake/c/libtavi_kor.so"
    run_example cxx-cmake "$work/examples-cmake/cxx/libtavi_kor.so"
  else
    fail "the example engines do not build with their CMake project: $(cat "$work/examples-cmake.log")"
  fi
fi

# The Python tools' byte code is made at installation, not at every start.
compiled=$(find /usr/lib/python3/dist-packages/scanharness_corpus -name 'cli.*.pyc' | head -n 1)
[ -n "$compiled" ] || fail "the corpus runner's byte code was not made at installation"

dpkg -r "${names[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r"; }
for package in scanharness_corpus scanharness_symbolize; do
  [ ! -e "/usr/lib/python3/dist-packages/$package" ] ||
    fail "left behind: /usr/lib/python3/dist-packages/$package ($(find "/usr/lib/python3/dist-packages/$package" | head -n 5))"
done
while read -r file; do
  [ "$file" = /. ] && continue
  if [ -L "$file" ] || { [ -e "$file" ] && [ ! -d "$file" ]; }; then
    fail "left behind: $file"
  fi
done <"$work/files"
[ ! -e /usr/lib/scanharness ] || fail "left behind: /usr/lib/scanharness ($(ls -A /usr/lib/scanharness))"
! update-alternatives --query scanharness-engine >/dev/null 2>&1 ||
  fail "the scanharness-engine alternative is left behind"
! command -v scanharness >/dev/null || fail "scanharness is still on PATH"

# The Windows archives.
for build in "$win64_build" "$win32_build"; do
  [ -f "$build/CPackConfig.cmake" ] || continue
  rm -rf "$build/packages"
  (cd "$build" && cpack -G ZIP >/dev/null)
  for zip in "$build"/packages/*.zip; do
    printf '%s: %s bytes\n' "$(basename "$zip")" "$(stat -c %s "$zip")"
    listing=$(cmake -E tar tf "$zip")
    top=$(basename "$zip" .zip)
    for file in scanharness.exe scanharness-early.dll scanharness-watcher.exe tavi_kor.DLL; do
      grep -qx "$top/$file" <<<"$listing" || fail "$zip: no $file beside scanharness.exe: $listing"
    done
  done
done

if ((failures)); then
  echo "package test: $failures check(s) failed" >&2
  exit 1
fi
echo "package test passed"
