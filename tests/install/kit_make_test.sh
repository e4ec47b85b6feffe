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

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

prefix=$work/prefix
cmake --install "$linux_build" --component dev --prefix "$prefix" >"$work/install.log"
export PKG_CONFIG_PATH=$prefix/share/pkgconfig
cp -r "$source_dir/tests/install/kit_make" "$work/project"

if ! make -C "$work/project" >"$work/make.log" 2>&1; then
  cat "$work/make.log" >&2
  fail "the Makefile's engines do not build"
fi

sample=$work/sample
mkdir "$sample"
printf 'text\n' >"$sample/a.txt"
for engine in c cxx; do
  library=$work/project/$engine/libtavi_kor.so
  [ -f "$library" ] || continue
  exports=$(nm -D --defined-only "$library" | awk '{ print $3 }' | sort)
  [ "$exports" = $'ScanSingleFile\nTAVIKOR_Version' ] ||
    fail "$engine engine: exports are [$exports]"
  # The build's harness loads the engine that lies beside it.
  mkdir "$work/run-$engine"
  cp "$linux_build/bin/scanharness" "$library" "$work/run-$engine/"
  status=0
  actual=$(cd "$sample" && "$work/run-$engine/scanharness" | od -An -c) || status=$?
  case $engine in
    c) expected='Scanning using DLL Make engine 1.0\r\na.txt:  \tmake saw a.txt, mode 1\r\n' ;;
    cxx) expected='Scanning using DLL Make C++ engine 1.0\r\na.txt:  \tmake++ saw a.txt, mode 1, file 1\r\n' ;;
  esac
  [ "$status" -eq 0 ] && [ "$actual" = "$(printf '%b' "$expected" | od -An -c)" ] ||
    fail "$engine engine under the harness: status $status, output $actual"
done

pe_exports() {
  objdump -p "$1" | awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
                         on && NF == 0 { on = 0 }
                         on { print $NF }' | sort
}
if command -v x86_64-w64-mingw32-gcc >/dev/null && command -v i686-w64-mingw32-gcc >/dev/null; then
  if make -C "$work/project" windows >"$work/make-windows.log" 2>&1; then
    for target in win64 win32; do
      exports=$(pe_exports "$work/project/$target/tavi_kor.DLL")
      [ "$exports" = $'ScanSingleFile\nTAVIKOR_Version' ] ||
        fail "$target engine: exports are [$exports]"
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
