#!/usr/bin/env bash
# Builds the packages and tries the Debian ones on this machine, as root:
#   tools/package-test.sh [LINUX_BUILD [WIN64_BUILD WIN32_BUILD]]
# - cpack -G DEB in the Linux build: scanharness, scanharness-dev and (when
#   the ClamAV engine is built) scanharness-engine-clamav;
# - dpkg -i of all of them; scanharness from PATH on a sample folder with the
#   reference engine, then with the ClamAV engine after the documented
#   switch (update-alternatives), then back; man finds both pages; the kit
#   is found by pkg-config;
# - dpkg -r of all of them leaves none of their files, no alternative and
#   no /usr/lib/scanharness behind (they have no configuration files, so a
#   purge, which the clean-up makes in any case, removes nothing more);
# - cpack -G ZIP in each Windows build: the program and tavi_kor.DLL side by
#   side in the archive.
# It installs into the system: it refuses to run unless as root, and removes
# what it installed even when a check fails.
set -euo pipefail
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

dpkg -i "${debs[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i"; exit 1; }
for name in "${names[@]}"; do
  dpkg -L "$name" >>"$work/files"
done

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
  status=0
  (cd "$sample" && scanharness >"$work/clamav.out") || status=$?
  version=$(head -n 1 "$work/clamav.out" | tr -d '\r')
  [ "$status" -eq 0 ] && [[ $version == "Scanning using DLL libclamav "*", 3 signatures" ]] ||
    fail "ClamAV engine: status $status, version line [$version]"
  verdicts=$(tail -n +2 "$work/clamav.out" | tr -d '\r' | sort)
  [[ $verdicts == "clean.txt:  	OK"$'\n'"eicar.com:  	ScanHarness.Test.EICAR-"*".UNOFFICIAL" ]] ||
    fail "ClamAV engine: verdicts [$verdicts]"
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
for page in scanharness scanharness-symbolize scanharness-corpus; do
  [ -n "$(MANWIDTH=80 man "$page" 2>/dev/null | head -n 5)" ] || fail "man $page shows nothing"
done
[ "$(pkg-config --variable=engine_linux tavikor-engine 2>/dev/null)" = libtavi_kor.so ] ||
  fail "pkg-config does not find tavikor-engine"
cflags=$(pkg-config --cflags tavikor-engine 2>&1) || true
include=$(sed -n 's/^-I\([^ ]*\) .*/\1/p' <<<"$cflags")
[ -f "$include/tavi_kor.h" ] && [[ $cflags == *-DTAVIKOR_BUILDING* ]] ||
  fail "pkg-config --cflags tavikor-engine: $cflags"

dpkg -r "${names[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r"; }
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
    grep -qx "$top/scanharness.exe" <<<"$listing" && grep -qx "$top/tavi_kor.DLL" <<<"$listing" ||
      fail "$zip: scanharness.exe and tavi_kor.DLL are not side by side: $listing"
  done
done

if ((failures)); then
  echo "package test: $failures check(s) failed" >&2
  exit 1
fi
echo "package test passed"
