#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, where it is missing.
# With "linux" only what the Linux build and its tests need; by default also
# the Windows cross compilers, Wine, libclamav for the ClamAV engine, QEMU, and
# the tool chains of the engines on language run-times.
set -euo pipefail

# chromium: the corpus report's page is loaded and checked in it, headless.
# slurm-wlm and munge: the corpus runner's Slurm example runs on a one-node
# cluster that its test starts (tests/cluster); python3-yaml reads the
# Kubernetes example in its test.
packages=(cmake ninja-build g++ make pkg-config libgtest-dev googletest libdw-dev strace
          binutils dpkg-dev lintian man-db groff-base python3 python3-pytest python3-tqdm
          flake8 mypy jq
          clang-format clang-tidy git
          chromium slurm-wlm munge python3-yaml)
if [ "${1:-all}" != linux ]; then
  # qemu-system-x86 for the i686 route's VM (tools/i686-vm.sh), installed
  # here rather than by the route's start, which runs beside the builds.
  # golang-go, rustc, libpython3-dev and libglib2.0-dev for the engines on
  # language run-times (engines/runtimes/; OpenMP comes with GCC).
  packages+=(g++-mingw-w64-x86-64 g++-mingw-w64-i686 wine64
             libclamav-dev clamav-testfiles qemu-system-x86
             golang-go rustc libpython3-dev libglib2.0-dev)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
