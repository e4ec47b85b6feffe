#!/usr/bin/env bash
# The installed tree and the engine kit, as a user and an engine author meet
# them:
#   kit_test.sh SOURCE_DIR LINUX_BUILD [WIN64_BUILD [WIN32_BUILD]]
# - cmake --install of the Linux build; the installed harness runs with the
#   reference engine, and with another engine after the documented switch
#   (the lib/scanharness/engine link);
# - an engine project outside the tree, copied into a temporary folder, finds
#   the installed kit and builds for Linux, Windows x86-64 and Windows i686;
#   each library has the harness's file name and exports the two engine calls
#   only, undecorated on i686, with no MinGW run-time DLL to carry;
# - with WIN64_BUILD: cmake --install of the Windows x86-64 build gives
#   scanharness.exe and tavi_kor.DLL side by side, which run under Wine (the
#   caller provides the Wine environment, see tools/wine-env.sh), with the
#   reference engine and then with the kit's engine copied beside;
# - with WIN32_BUILD: cmake --install of the i686 build gives the same pair.
# A Windows build folder that is named but holds no build (never configured,
# or its harness never built) has its install checks left out; once every
# other check has passed, the test then ends with status 77 (skipped) and
# says which checks it left out and why.
set -euo pipefail
source_dir=$(realpath "$1")
linux_build=$(realpath "$2")
win64_build=${3:+$(realpath -m "$3")}
win32_build=${4:+$(realpath -m "$4")}

source "$source_dir/tests/install/common.sh"
skipped=()
built() { # what folder: whether the folder holds a build, noting it when not
  [ -f "$2/cmake_install.cmake" ] && [ -f "$2/bin/scanharness.exe" ] && return 0
  skipped+=("the $1 install checks: $2 holds no build (cmake --preset $1 && cmake --build --preset $1 makes it)")
  return 1
}

reference_out='Scanning using DLL Reference engine 1.0\r\na.txt:  \tOK\r\n'
kit_out='Scanning using DLL Kit engine 1.0\r\na.txt:  \tkit saw a.txt, mode 1\r\n'

pe_imports() {
  objdump -p "$1" | awk '/DLL Name:/ { print tolower($3) }' | sort
}
check_pe_engine() { # what file
  local imports
  expect_two_calls "$1" "$2"
  expect_pe_build_id "$1" "$2"
  imports=$(pe_imports "$2")
  if grep -q 'libgcc\|libstdc\|libwinpthread' <<<"$imports"; then
    fail "$1: needs a MinGW run-time DLL: $imports"
  fi
}

# Linux: install, run with the reference engine, switch, run with another.
prefix=$work/prefix
cmake --install "$linux_build" --prefix "$prefix" >"$work/install.log"
[ "$(readlink "$prefix/lib/scanharness/engine")" = reference ] ||
  fail "lib/scanharness/engine does not point at reference"
expect_run "installed harness, reference engine" "$reference_out" "$prefix/bin/scanharness"

# The author's project, away from the source tree (with the Makefile
# project, whose C++ engine it shares).
mkdir "$work/kit"
cp -r "$source_dir/tests/install/kit_engine" "$source_dir/tests/install/kit_make" "$work/kit/"
build_engine() { # name cmake-arguments...
  local name=$1
  shift
  if ! cmake -S "$work/kit/kit_engine" -B "$work/build-$name" -G Ninja "$@" >"$work/$name.log" 2>&1 ||
    ! cmake --build "$work/build-$name" >>"$work/$name.log" 2>&1; then
    fail "the kit engine does not build for $name:"
    cat "$work/$name.log" >&2
    return 1
  fi
}
kit=$prefix/share/cmake/TaviKor
if build_engine linux -DCMAKE_PREFIX_PATH="$prefix"; then
  engine=$work/build-linux/libtavi_kor.so
  for library in "$engine" "$work/build-linux/cxx/libtavi_kor.so"; do
    expect_two_calls "linux: $library" "$library"
  done
  mkdir "$prefix/lib/scanharness/kit"
  cp "$engine" "$prefix/lib/scanharness/kit/"
  ln -sfn kit "$prefix/lib/scanharness/engine"
  expect_run "installed harness, kit engine" "$kit_out" "$prefix/bin/scanharness"
  ln -sfn reference "$prefix/lib/scanharness/engine"
  expect_run "installed harness, back to the reference engine" "$reference_out" \
    "$prefix/bin/scanharness"

  # An engine planted in the folder under scan, which is the current folder,
  # is never loaded: not by the installed program, and not by a copy of the
  # build's program that has no engine beside it.
  planted=$work/planted
  mkdir "$planted" "$work/alone"
  cp "$engine" "$planted/libtavi_kor.so"
  actual=$(cd "$planted" && "$prefix/bin/scanharness")
  [ "${actual:0:39}" = "Scanning using DLL Reference engine 1.0" ] ||
    fail "the installed harness loaded an engine from the current folder: $actual"
  cp "$linux_build/bin/scanharness" "$work/alone/"
  status=0
  actual=$(cd "$planted" && "$work/alone/scanharness" 2>/dev/null) || status=$?
  [ "$status" -eq 127 ] && [ -z "$actual" ] ||
    fail "a harness without an engine beside it ran (status $status): $actual"
fi
# Cross builds find no package outside their root, so the kit is named.
if build_engine win64 -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchains/mingw-x86_64.cmake" \
  -DTaviKor_DIR="$kit"; then
  check_pe_engine win64 "$work/build-win64/tavi_kor.DLL"
  check_pe_engine "win64 C++" "$work/build-win64/cxx/tavi_kor.DLL"
fi
if build_engine win32 -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchains/mingw-i686.cmake" \
  -DTaviKor_DIR="$kit"; then
  check_pe_engine win32 "$work/build-win32/tavi_kor.DLL"
  check_pe_engine "win32 C++" "$work/build-win32/cxx/tavi_kor.DLL"
fi

# The program imports its watcher's early library ahead of the engine's:
# the loader initialises the imports in that order. Answers "yes" if so.
early_first() { # file
  objdump -p "$1" | awk '/DLL Name: scanharness-early.dll/ { early = 1 }
                         /DLL Name: tavi_kor.DLL/ { print (early ? "yes" : "no"); exit }'
}

# Windows installs: the program and the reference engine side by side.
if [ -n "$win64_build" ] && built win64 "$win64_build"; then
  win64=$work/win64
  cmake --install "$win64_build" --prefix "$win64" >>"$work/install.log"
  for file in scanharness.exe scanharness-early.dll scanharness-watcher.exe tavi_kor.DLL; do
    [ -f "$win64/$file" ] || fail "win64 install: no $file beside scanharness.exe"
  done
  [ "$(early_first "$win64/scanharness.exe")" = yes ] ||
    fail "win64 install: the engine's library is imported before the early library"
  expect_run "win64 install under Wine, reference engine" "$reference_out" \
    /usr/lib/wine/wine64 "$win64/scanharness.exe"
  # Its watcher beside it: nothing on standard error, no word of faults
  # trapped inside.
  said=$(cd "$sample" && /usr/lib/wine/wine64 "$win64/scanharness.exe" 2>&1 >/dev/null)
  [ -z "$said" ] || fail "win64 install under Wine: not watched: $said"
  if [ -f "$work/build-win64/tavi_kor.DLL" ]; then
    cp "$work/build-win64/tavi_kor.DLL" "$win64/tavi_kor.DLL"
    expect_run "win64 install under Wine, kit engine" "$kit_out" \
      /usr/lib/wine/wine64 "$win64/scanharness.exe"
  fi
fi
if [ -n "$win32_build" ] && built win32 "$win32_build"; then
  win32=$work/win32
  cmake --install "$win32_build" --prefix "$win32" >>"$work/install.log"
  for file in scanharness.exe scanharness-early.dll scanharness-watcher.exe tavi_kor.DLL; do
    [ -f "$win32/$file" ] || fail "win32 install: no $file beside scanharness.exe"
  done
  [ "$(early_first "$win32/scanharness.exe")" = yes ] ||
    fail "win32 install: the engine's library is imported before the early library"
  check_pe_engine "win32 install" "$win32/tavi_kor.DLL"
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
if ((${#skipped[@]})); then
  printf 'SKIPPED: %s\n' "${skipped[@]}"
  echo "every other kit and install check passed"
  exit 77
fi
echo "kit and install checks passed"
