#!/usr/bin/env bash
# Sets up, builds and runs every test: Linux natively, Windows x86-64 under
# Wine, and Windows i686 under the i386 Wine in a full-system emulated VM
# (tools/i686-vm.sh). The Windows builds run the same end-to-end tests, the
# x86-64 one its unit tests too. SCANHARNESS_SKIP_I686=1 leaves the i686
# tests out of a local run; CI always runs them.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

i686=ON
if [ -n "${SCANHARNESS_SKIP_I686:-}" ] && [ -z "${CI:-}" ]; then i686=OFF; fi
if [ $i686 = ON ]; then
  # One VM serves every i686 test of this run; it boots (and, the first time
  # on a machine, makes its Wine prefix) while the builds run.
  mkdir -p build-win32
  bash tools/i686-vm.sh start >build-win32/i686-start.log 2>&1 &
  i686_start=$!
  export SCANHARNESS_I686_KEEP=1
fi
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true
      [ $i686 = OFF ] || { kill $i686_start 2>/dev/null; bash tools/i686-vm.sh stop; }' EXIT

cmake --preset win64
cmake --build --preset win64
cmake --preset win32
cmake --build --preset win32

source tools/wine-env.sh

cmake --preset linux -DSCANHARNESS_WINE_E2E=ON -DSCANHARNESS_I686_E2E=$i686
cmake --build --preset linux
if [ $i686 = ON ]; then
  wait $i686_start || { cat build-win32/i686-start.log; exit 1; }
  cat build-win32/i686-start.log
fi
ctest --preset win64
ctest --preset linux
