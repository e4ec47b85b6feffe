#!/usr/bin/env bash
# The engine kit without CMake, as an engine author's Makefile uses it:
#   kit_make_test.sh SOURCE_DIR LINUX_BUILD
# - the kit (component dev) installed into a temporary prefix, found by
#   pkg-config through PKG_CONFIG_PATH;
# - kit_make/Makefile compiles and links in two steps a C engine of two files
#   and a C++ engine that instantiates C++ library templates;
# - each library exports exactly the two engine calls (nm -D), and answers
#   under the build's harness;
# - with the MinGW-w64 cross compilers, the C engine for Windows x86-64 and
#   i686 through the kit's Windows link flags: exactly the two calls in each
#   export table, undecorated on i686, and a build ID in each;
# - the example engines that the kit installs (C and C++), built with their
#   Makefile and with their CMake project, answer under the build's harness;
# - an engine that uses a symbol nothing defines fails to link, through the
#   kit's pkg-config flags and through its CMake rule, instead of linking
#   and then failing to load.
set -euo pipefail
source_dir=$(realpath "$1")
linux_build=$(realpath "$2")

source "$source_dir/tests/install/common.sh"

prefix=$work/prefix
cmake --install "$linux_build" --component dev --prefix "$prefix" >"$work/install.log"
export PKG_CONFIG_PATH=$prefix/share/pkgconfig
cp -r "$source_dir/tests/install/kit_make" "$work/project"

if ! make -C "$work/project" >"$work/make.log" 2>&1; then
  cat "$work/make.log" >&2
  fail "the Makefile's engines do not build"
fi

for engine in c cxx; do
  library=$work/project/$engine/libtavi_kor.so
  [ -f "$library" ] || continue
  expect_two_calls "$engine engine" "$library"
  # The build's harness loads the engine that lies beside it.
  mkdir "$work/run-$engine"
  cp "$linux_build/bin/scanharness" "$library" "$work/run-$engine/"
  case $engine in
    c) expected='Scanning using DLL Make engine 1.0\r\na.txt:  \tmake saw a.txt, mode 1\r\n' ;;
    cxx) expected='Scanning using DLL Make C++ engine 1.0\r\na.txt:  \tmake++ saw a.txt, mode 1, file 1\r\n' ;;
  esac
  expect_run "$engine engine under the harness" "$expected" "$work/run-$engine/scanharness"
done

# The examples, as an engine author finds them in the kit.
examples=$prefix/share/doc/scanharness-dev/examples
cp -r "$examples" "$work/examples"
# Lines sorted: the folder's order is the system's.
run_example() { # what library expected-version
  local folder actual expected status=0
  folder=$work/run-$(tr -c 'a-zA-Z0-9' - <<<"$1")
  mkdir "$folder"
  cp "$linux_build/bin/scanharness" "$2" "$folder/"
  actual=$(cd "$sample" && "$folder/scanharness" | tr -d '\r' | sort) || status=$?
  expected=$(printf '%s\n' "Scanning using DLL $3" "a.txt:  	OK" "marked:  	Example.Marker" | sort)
  [ "$status" -eq 0 ] && [ "$actual" = "$expected" ] ||
    fail "$1 under the harness: status $status, output [$actual]"
}
printf 'EXAMPLE-MARKER and more\n' >"$sample/marked"
if make -C "$work/examples" >"$work/make-examples.log" 2>&1; then
  for engine in c cxx; do
    expect_two_calls "example $engine engine (make)" "$work/examples/$engine/libtavi_kor.so"
  done
  run_example "example C engine (make)" "$work/examples/c/libtavi_kor.so" "Example C engine 1.0"
  run_example "example C++ engine (make)" "$work/examples/cxx/libtavi_kor.so" "Example C++ engine 1.0"
else
  cat "$work/make-examples.log" >&2
  fail "the examples do not build with their Makefile"
fi
if cmake -S "$examples" -B "$work/examples-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  >"$work/cmake-examples.log" 2>&1 && cmake --build "$work/examples-cmake" >>"$work/cmake-examples.log" 2>&1; then
  run_example "example C engine (CMake)" "$work/examples-cmake/c/libtavi_kor.so" "Example C engine 1.0"
  run_example "example C++ engine (CMake)" "$work/examples-cmake/cxx/libtavi_kor.so" "Example C++ engine 1.0"
else
  cat "$work/cmake-examples.log" >&2
  fail "the examples do not build with their CMake project"
fi
rm "$sample/marked"

# A symbol that nothing defines fails the link, by either route, and the
# linker names it.
mkdir "$work/undefined"
printf '%s\n' '#include "tavi_kor.h"' 'int undefinedHelper(void);' \
  'TAVIKOR_API const char* TAVIKOR_CALL TAVIKOR_Version(void) { return undefinedHelper() ? "a" : "b"; }' \
  'TAVIKOR_API const char* TAVIKOR_CALL ScanSingleFile(const char* n, int32_t m) { (void)n; (void)m; return "OK"; }' \
  >"$work/undefined/engine.c"
printf '%s\n' 'cmake_minimum_required(VERSION 3.16)' 'project(undefined C)' 'find_package(TaviKor REQUIRED)' \
  'tavi_kor_add_engine(undefined SOURCES engine.c)' >"$work/undefined/CMakeLists.txt"
# shellcheck disable=SC2046 # the kit's flags are words
if (cd "$work/undefined" && cc $(pkg-config --cflags tavikor-engine) -c engine.c &&
  cc -o libtavi_kor.so engine.o $(pkg-config --libs tavikor-engine)) >"$work/undefined-make.log" 2>&1; then
  fail "an engine with an undefined symbol links with the kit's pkg-config flags"
elif ! grep -q "undefined reference to \`undefinedHelper'" "$work/undefined-make.log"; then
  fail "the undefined symbol is not named: $(cat "$work/undefined-make.log")"
fi
if cmake -S "$work/undefined" -B "$work/undefined-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  >"$work/undefined-cmake.log" 2>&1 && cmake --build "$work/undefined-cmake" >>"$work/undefined-cmake.log" 2>&1; then
  fail "an engine with an undefined symbol links with the kit's CMake rule"
elif ! grep -q "undefined reference to \`undefinedHelper'" "$work/undefined-cmake.log"; then
  fail "the undefined symbol is not named: $(cat "$work/undefined-cmake.log")"
fi

if command -v x86_64-w64-mingw32-gcc >/dev/null && command -v i686-w64-mingw32-gcc >/dev/null; then
  if make -C "$work/project" windows >"$work/make-windows.log" 2>&1; then
    for target in win64 win32; do
      expect_two_calls "$target engine" "$work/project/$target/tavi_kor.DLL"
      expect_pe_build_id "$target engine" "$work/project/$target/tavi_kor.DLL"
    done
  else
    cat "$work/make-windows.log" >&2
    fail "the Makefile's Windows engines do not build"
  fi
else
  echo "skipped: the Windows engines (no MinGW-w64 cross compilers here)"
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "kit Makefile checks passed"
