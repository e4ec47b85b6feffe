#!/usr/bin/env bash
# Benchmark: scanharness-corpus over a tree of 100,000 files in 100 folders,
# as ratios of runs made side by side in this one run.
#
#   bench/corpus/run.sh [BUILD_DIR]
#
# BUILD_DIR is the CMake build folder (default: build/ at the top of the
# repository) holding the harness, the reference, test and ClamAV engines.
# FILES and FOLDERS change the tree (default 100000 in 100); RUNS the runs of
# each timing (default 3). The table is printed and written to
# bench/corpus/RESULTS.md (BENCH_RESULTS).
#
#   1. Reference engine, no crashes: scanharness-corpus -j1 against a shell
#      loop that runs the harness in each folder (the floor): at most 1.10.
#   2. The ClamAV engine with its test database: -j2 against -j1.
#   3. Against what a user would run instead on the same tree, database and
#      processors: clamscan -r, and clamdscan --multiscan against a clamd
#      that this script starts and stops (files per second).
#   4. 100 crashing files planted among the files (the test engine faults
#      on a marker): time against the run without crashes, harness starts,
#      every crash found and grouped, no file scanned twice.
#   5. One folder of BIG files (default 200000), reference engine:
#      scanharness-corpus -j1 against the harness alone with its output
#      kept in a file (at most 1.2), and written to /dev/null.
#
# RUNNER_PYTHON names another tree of the runner's Python packages and
# programs (default: python/ of this repository), to measure two versions
# of the runner against the same baselines.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-$repo/build}
files=${FILES:-100000}
folders=${FOLDERS:-100}
runs=${RUNS:-3}
results=${BENCH_RESULTS:-$here/RESULTS.md}
big=${BIG:-200000}
tree_python=$(cd "${RUNNER_PYTHON:-$repo/python}" && pwd)
runner=$tree_python/bin/scanharness-corpus
reader=$tree_python/bin/scanharness-symbolize
export PYTHONPATH=$tree_python${PYTHONPATH:+:$PYTHONPATH}
# The runner as installed: its byte code made beforehand (the package makes
# it at installation), not compiled again at every start, and used.
unset PYTHONDONTWRITEBYTECODE
python3 -m compileall -q "$tree_python/scanharness_corpus" "$tree_python/scanharness_symbolize"
cores=$(nproc)

need=()
for tool in clamscan clamdscan clamd; do command -v "$tool" >/dev/null || need+=(clamav clamav-daemon clamdscan); done
if ((${#need[@]})); then
  [ "$(id -u)" -eq 0 ] || { echo "run.sh: clamav, clamav-daemon and clamdscan are needed" >&2; exit 2; }
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends clamav clamav-daemon clamdscan >/dev/null
  # The packaged services are not this benchmark's: it starts its own clamd.
  service clamav-daemon stop >/dev/null 2>&1 || true
  service clamav-freshclam stop >/dev/null 2>&1 || true
fi
for f in "$build/bin/scanharness" "$build/bin/libtavi_kor.so" \
         "$build/engines/test/libtavi_kor.so" "$build/engines/clamav/libtavi_kor.so"; do
  [ -e "$f" ] || { echo "run.sh: $f is missing: build first" >&2; exit 2; }
done

work=$(mktemp -d /tmp/corpus-bench.XXXXXX)
clamd_pid=""
cleanup() {
  [ -z "$clamd_pid" ] || kill "$clamd_pid" 2>/dev/null || true
  chmod -R u+w "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# One folder per engine, the harness beside it, as a user sets it up; the
# runner's compiled walk beside the harness, where the build has it.
setup_engine() { # name engine-file
  mkdir -p "$work/$1"
  cp "$build/bin/scanharness" "$2" "$work/$1/"
  [ ! -x "$build/bin/scanharness-corpus-walk" ] || cp "$build/bin/scanharness-corpus-walk" "$work/$1/"
}
setup_engine reference "$build/bin/libtavi_kor.so"
setup_engine test "$build/engines/test/libtavi_kor.so"
setup_engine clamav "$build/engines/clamav/libtavi_kor.so"
cp -r "$build/engines/clamav/clamav-db" "$work/clamav/clamav-db"

# The tree: small files of varied content in equal folders, a few EICAR
# files among them.
tree=$work/tree
per=$((files / folders))
cc -O2 -o "$work/make_files" "$repo/bench/tools/make_files.c"
for ((f = 0; f < folders; f++)); do
  d=$tree/d$(printf %03d $f)
  mkdir -p "$d"
  "$work/make_files" "$d" "$per" 64
done
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
for ((f = 0; f < folders; f += 10)); do printf '%s' "$eicar" >"$tree/d$(printf %03d $f)/f0000000"; done
total=$((per * folders))

# Median wall-clock seconds of `runs` runs of a command, a preparation before each.
median() { # prepare command...
  local prepare=$1; shift
  local times=() i start end
  for ((i = 0; i < runs; i++)); do
    eval "$prepare"
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
rate() { awk -v n="$1" -v t="$2" 'BEGIN {printf "%.0f", n / t}'; }

loop() { # harness: the shell loop a user would write
  for d in "$tree"/*/; do (cd "$d" && "$1" >/dev/null); done
}
corpus() { # harness jobs out [tree]
  local harness=$1 jobs=$2 out=$3 over=${4:-$tree}
  "$runner" run --quiet --harness "$harness" --reader "$reader" -j "$jobs" "$over" "$out"
}

echo "== 1. reference engine: scanharness-corpus -j1 against a shell loop"
t_loop=$(median true loop "$work/reference/scanharness")
t_ref=$(median 'rm -rf "$work/out"' corpus "$work/reference/scanharness" 1 "$work/out")

echo "== 2. ClamAV engine: -j2 against -j1"
t_c1=$(median 'rm -rf "$work/out"' corpus "$work/clamav/scanharness" 1 "$work/out")
t_c2=$(median 'rm -rf "$work/out"' corpus "$work/clamav/scanharness" 2 "$work/out")
found=$(grep -c EICAR "$work/out/results.jsonl" || true)

echo "== 3. clamscan -r and clamdscan --multiscan"
db=$work/clamav/clamav-db
status=0
clamscan -r --quiet --database="$db" "$tree" || status=$?
[ "$status" -le 1 ] || { echo "run.sh: clamscan failed with $status" >&2; exit 1; }
t_clamscan=$(median true clamscan -r --quiet --database="$db" "$tree")
cat >"$work/clamd.conf" <<EOF
LocalSocket $work/clamd.sock
DatabaseDirectory $db
Foreground yes
MaxThreads $cores
TemporaryDirectory $work
LogFile $work/clamd.log
PidFile $work/clamd.pid
EOF
clamd --config-file="$work/clamd.conf" &
clamd_pid=$!
for _ in $(seq 1 100); do [ -S "$work/clamd.sock" ] && break; sleep 0.1; done
# A scan that fails (status 2: no daemon, a file it cannot read) would time
# nothing: it must find the detections (1) or nothing (0).
status=0
clamdscan --config-file="$work/clamd.conf" --multiscan --quiet "$tree" || status=$?
[ "$status" -le 1 ] || { echo "run.sh: clamdscan failed with $status" >&2; exit 1; }
t_clamd=$(median true clamdscan --config-file="$work/clamd.conf" --multiscan --quiet "$tree")
kill "$clamd_pid" 2>/dev/null || true
wait "$clamd_pid" 2>/dev/null || true
clamd_pid=""

echo "== 4. 100 crashing files among them (test engine)"
t_clean=$(median 'rm -rf "$work/out"' corpus "$work/test/scanharness" "$cores" "$work/out")
chmod -R u+w "$tree"
planted=0
for ((i = 0; i < 100; i++)); do
  f=$tree/d$(printf %03d $((i % folders)))/f$(printf %07d $((1 + (i * 7919) % (per - 1))))
  printf 'TE:FAULT segv\n' >"$f"
  planted=$((planted + 1))
done
t_crash=$(median 'rm -rf "$work/out"' corpus "$work/test/scanharness" "$cores" "$work/out")
read -r crashes groups starts files_seen < <(python3 -c '
import json, sys
s = json.load(open(sys.argv[1]))
print(s["crashes"], len(s["groups"]), s["harness starts"], s["files"])' "$work/out/summary.json")
lines=$(wc -l <"$work/out/results.jsonl")

echo "== 5. one folder of $big files: scanharness-corpus -j1 against the harness alone"
one=$work/one/folder
mkdir -p "$one"
"$work/make_files" "$one" "$big" 64
alone() { (cd "$one" && "$work/reference/scanharness" >"$work/alone.txt"); }
alone_null() { (cd "$one" && "$work/reference/scanharness" >/dev/null); }
t_alone=$(median true alone)
t_alone_null=$(median true alone_null)
t_one=$(median 'rm -rf "$work/out"' corpus "$work/reference/scanharness" 1 "$work/out" "$work/one")
rm -f "$work/alone.txt"

{
  echo "# scanharness-corpus benchmark"
  echo
  echo "Written by bench/corpus/run.sh on $(date -u '+%Y-%m-%d %H:%M UTC'): $cores cores,"
  echo "$(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(uname -r)."
  echo "Tree: $total files in $folders folders; median of $runs runs; ratios of runs made"
  echo "side by side in this run."
  echo
  echo "| case | seconds | against | seconds | ratio | files/s |"
  echo "| --- | ---: | --- | ---: | ---: | ---: |"
  echo "| 1. corpus -j1, reference engine | $t_ref | shell loop over the folders | $t_loop | $(ratio "$t_ref" "$t_loop") | $(rate $total "$t_ref") |"
  echo "| 2. corpus -j2, ClamAV engine | $t_c2 | corpus -j1 | $t_c1 | speed-up $(ratio "$t_c1" "$t_c2") | $(rate $total "$t_c2") |"
  echo "| 3a. corpus -j2, ClamAV engine | $t_c2 | clamscan -r | $t_clamscan | $(ratio "$t_c2" "$t_clamscan") | $(rate $total "$t_clamscan") (clamscan) |"
  echo "| 3b. corpus -j2, ClamAV engine | $t_c2 | clamdscan --multiscan, clamd with $cores threads | $t_clamd | $(ratio "$t_c2" "$t_clamd") | $(rate $total "$t_clamd") (clamdscan) |"
  echo "| 4. corpus -j$cores, test engine, $planted crashes | $t_crash | the same without crashes | $t_clean | $(ratio "$t_crash" "$t_clean") | $(rate $total "$t_crash") |"
  echo "| 5a. corpus -j1, one folder of $big files | $t_one | the harness alone, output to a file | $t_alone | $(ratio "$t_one" "$t_alone") | $(rate "$big" "$t_one") |"
  echo "| 5b. corpus -j1, one folder of $big files | $t_one | the harness alone, output to /dev/null | $t_alone_null | $(ratio "$t_one" "$t_alone_null") | $(rate "$big" "$t_alone_null") (alone) |"
  echo
  echo "Case 4: $crashes crashes found in $groups group(s), $starts harness starts"
  echo "($folders folders), $files_seen files with an outcome, $lines records (no file twice)."
  echo "Case 2: $found EICAR detections with the test database."
  echo
  echo "Targets: case 1 at most 1.10; case 2 a speed-up of at least 1.8; case 3 ahead"
  echo "of both (a ratio below 1); case 5a at most 1.2."
  echo "Runner: $tree_python; the compiled walk$([ -x "$work/reference/scanharness-corpus-walk" ] || echo " not") beside the harness."
} | tee "$results"
