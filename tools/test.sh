#!/usr/bin/env bash
# Sets up, builds and runs every test: Linux natively, Windows x86-64 under
# Wine, and Windows i686 under the i386 Wine in a full-system emulated VM
# (tools/i686-vm.sh); each Windows build runs its unit tests and the same
# end-to-end tests as Linux. SCANHARNESS_I686=0 leaves the i686 route out of
# a local run (it adds several minutes, more on a machine that has never set
# it up); CI always runs it (.ci/run).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

# Checks that need no build: every C and C++ source as .clang-format has it.
git ls-files -z '*.c' '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror

i686=ON
[ "${SCANHARNESS_I686:-}" != 0 ] || i686=OFF
if [ $i686 = ON ]; then
  # One VM serves every i686 test of this run; it boots (and, the first time
  # on a machine, makes its Wine prefix) while the builds run.
  mkdir -p build-win32
  bash tools/i686-vm.sh start >build-win32/i686-start.log 2>&1 &
  i686_start=$!
  export SCANHARNESS_I686_KEEP=1
fi
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true
      [ $i686 = OFF ] || { kill $i686_start 2>/dev/null || true; bash tools/i686-vm.sh stop; }' EXIT

cmake --preset win64
cmake --build --preset win64
cmake --preset win32
cmake --build --preset win32

source tools/wine-env.sh

cmake --preset linux -DSCANHARNESS_WINE_E2E=ON -DSCANHARNESS_I686_E2E=$i686
cmake --build --preset linux
# clang-tidy with the checks of .clang-tidy over every project source of the
# Linux build (its compile_commands.json), two files at a time; any finding
# fails the run.
run-clang-tidy -p build -j 2 -quiet "$PWD/(harness|runtime|engines|corpus|tests|bench|tools/i686)/" >build/clang-tidy.log 2>&1 ||
  { sed 's/\x1b\[[0-9;]*m//g' build/clang-tidy.log; exit 1; }
# The packages: Debian ones installed into this system, tried and removed
# again, which needs root (as in CI); the Windows archives.
if [ "$(id -u)" -eq 0 ]; then
  bash tools/package-test.sh build build-win64 build-win32
else
  echo "tools/package-test.sh skipped: it installs packages and needs root"
fi
if [ $i686 = ON ]; then
  wait $i686_start || { cat build-win32/i686-start.log; exit 1; }
  cat build-win32/i686-start.log
fi
ctest --preset win64
[ $i686 = OFF ] || ctest --preset win32
ctest --preset linux
# The VM has served its last test; its processors go to the next build.
[ $i686 = OFF ] || bash tools/i686-vm.sh stop

# The unit tests once more with AddressSanitizer and UndefinedBehaviorSanitizer,
# in a folder of their own; the first finding fails the run.
cmake --preset sanitize
cmake --build --preset sanitize
ctest --preset sanitize
