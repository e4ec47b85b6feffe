#!/usr/bin/env bash
# Sets up, builds and runs every test: Linux natively, Windows x86-64 under
# Wine (unit tests and the same end-to-end tests), and Windows i686, which can
# only be built here, tests included.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

# Checks that need no build: every C and C++ source as .clang-format has it.
git ls-files -z '*.c' '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror

cmake --preset win64
cmake --build --preset win64
cmake --preset win32
cmake --build --preset win32

source tools/wine-env.sh
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT

cmake --preset linux -DSCANHARNESS_WINE_E2E=ON
cmake --build --preset linux
# clang-tidy with the checks of .clang-tidy over every project source of the
# Linux build (its compile_commands.json), two files at a time; any finding
# fails the run.
run-clang-tidy -p build -j 2 -quiet "$PWD/(harness|runtime|engines|tests|bench)/" >build/clang-tidy.log 2>&1 ||
  { sed 's/\x1b\[[0-9;]*m//g' build/clang-tidy.log; exit 1; }
# The packages: Debian ones installed into this system, tried and removed
# again, which needs root (as in CI); the Windows archives.
if [ "$(id -u)" -eq 0 ]; then
  bash tools/package-test.sh build build-win64 build-win32
else
  echo "tools/package-test.sh skipped: it installs packages and needs root"
fi
ctest --preset win64
ctest --preset linux

# The unit tests once more with AddressSanitizer and UndefinedBehaviorSanitizer,
# in a folder of their own; the first finding fails the run.
cmake --preset sanitize
cmake --build --preset sanitize
ctest --preset sanitize
