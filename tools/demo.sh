#!/usr/bin/env bash
# Builds the harness with its reference engine and runs it on a sample
# directory: a clean file, a hidden one, the EICAR anti-malware test file
# (made here, never stored) and a subdirectory, which is not scanned.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh linux
cmake --preset linux >/dev/null
cmake --build --preset linux --target scanharness >/dev/null

sample=$(mktemp -d)
trap 'rm -rf "$sample"' EXIT
printf 'just text\n' >"$sample/clean.txt"
printf 'hidden\n' >"$sample/.hidden"
head='X5O!P%@AP[4\PZX54(P^)7CC)7}$'
printf '%s%s' "$head" 'EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' >"$sample/eicar.com"
mkdir "$sample/subdirectory"

cd "$sample"
status=0
"$OLDPWD/build/bin/scanharness" || status=$?
echo "(exit status $status)"
