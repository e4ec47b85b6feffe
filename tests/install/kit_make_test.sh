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
#   export table, undecorated on i686.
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

if command -v x86_64-w64-mingw32-gcc >/dev/null && command -v i686-w64-mingw32-gcc >/dev/null; then
  if make -C "$work/project" windows >"$work/make-windows.log" 2>&1; then
    for target in win64 win32; do
      expect_two_calls "$target engine" "$work/project/$target/tavi_kor.DLL"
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
