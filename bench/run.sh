#!/usr/bin/env bash
# The scan harness's benchmark suite. One command builds what it needs, makes
# the directories, times the harness against the floor program and the
# baselines side by side, measures peak memory and system calls, and prints
# one table, which it also writes to bench/RESULTS.md.
#
# Usage: bench/run.sh
# Settings, all optional, through the environment:
#   BENCH_BUILD_DIR  build folder (default: build-bench/ in the repository)
#   BENCH_WORK_DIR   where the temporary directories go (default: a mktemp -d
#                    under /tmp, removed at the end)
#   BENCH_LARGEST    file count of the largest case (default 1000000); a
#                    smaller one gives a quick run
#   BENCH_RESULTS    where the table is written (default bench/RESULTS.md)
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$BENCH_DIR/.." && pwd)
BUILD=${BENCH_BUILD_DIR:-$REPO/build-bench}
LARGEST=${BENCH_LARGEST:-1000000}
RESULTS=${BENCH_RESULTS:-$BENCH_DIR/RESULTS.md}

say() { printf '== %s\n' "$*" >&2; }
die() {
  printf 'bench: FAILED: %s\n' "$*" >&2
  exit 1
}

# --- Tools ------------------------------------------------------------------
# hyperfine times the runs, /usr/bin/time gives the peak memory, strace counts
# the system calls, and jq reads hyperfine's exported timings.
need_packages=()
command -v hyperfine >/dev/null || need_packages+=(hyperfine)
[[ -x /usr/bin/time ]] || need_packages+=(time)
command -v strace >/dev/null || need_packages+=(strace)
command -v jq >/dev/null || need_packages+=(jq)
command -v cmake >/dev/null || need_packages+=(cmake)
command -v ninja >/dev/null || need_packages+=(ninja-build)
if ((${#need_packages[@]} > 0)); then
  say "installing ${need_packages[*]}"
  [[ $(id -u) == 0 ]] || die "missing ${need_packages[*]}; install them or run as root"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_packages[@]}" >/dev/null
fi
hyperfine --help | grep -q -- '--output' ||
  die "hyperfine $(hyperfine --version) has no --output option; 1.15 or later is needed"

# --- Build ------------------------------------------------------------------
say "building the harness (Release) in $BUILD"
cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSCANHARNESS_TESTS=OFF >/dev/null
# Only the harness and its reference engine: the benchmarks need nothing else,
# and other engines may need libraries this machine does not have.
cmake --build "$BUILD" --target scanharness >/dev/null

say "building the bench engine, the floor and the file maker"
cmake -S "$BENCH_DIR/bench_engine" -B "$BUILD/bench_engine" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD/bench_engine" >/dev/null
TOOLS=$BUILD/bench-tools
mkdir -p "$TOOLS"
cc -O2 -Wall -Wextra -I"$BENCH_DIR/bench_engine" -o "$TOOLS/floor" "$BENCH_DIR/floor/floor.c"
cc -O2 -Wall -Wextra -o "$TOOLS/make_files" "$BENCH_DIR/tools/make_files.c"

# The harness finds its engine beside itself, so the bench engine gets a copy
# of the harness in a folder of its own.
BENCH_BIN=$BUILD/bench-harness
mkdir -p "$BENCH_BIN"
cp -f "$BUILD/bin/scanharness" "$BENCH_BIN/scanharness"
cp -f "$BUILD/bench_engine/bin/libtavi_kor.so" "$BENCH_BIN/libtavi_kor.so"
HARNESS=$BENCH_BIN/scanharness
HARNESS_REF=$BUILD/bin/scanharness
FLOOR=$TOOLS/floor

# --- Directories ------------------------------------------------------------
if [[ -n ${BENCH_WORK_DIR:-} ]]; then
  mkdir -p "$BENCH_WORK_DIR"
  WORK=$(mktemp -d "$BENCH_WORK_DIR/scanharness-bench.XXXXXX")
else
  WORK=$(mktemp -d /tmp/scanharness-bench.XXXXXX)
fi
cleanup() {
  say "removing $WORK"
  rm -rf "$WORK"
}
trap cleanup EXIT
LOGS=$WORK/logs
mkdir -p "$LOGS"

make_dir() { # name count size
  mkdir -p "$WORK/$1"
  "$TOOLS/make_files" "$WORK/$1" "$2" "$3"
}
say "making the directories in $WORK"
make_dir empty 0 0
make_dir n10k 10000 0
make_dir n100k 100000 0
make_dir n4k 10000 4096
# A directory makes the harness and the floor skip it on both sides.
mkdir "$WORK/n10k/subdir"
if ((LARGEST > 100000)); then
  say "making $LARGEST empty files (takes a while)"
  make_dir nlarge "$LARGEST" 0
fi
# Names of every length from 1 to 248 bytes, so lines run from 9 to 256
# bytes: the check that each line, up to the longest that fits the harness's
# line buffer, takes exactly one write.
mkdir "$WORK/lines"
for ((n = 1; n <= 248; n++)); do
  : >"$WORK/lines/$(printf '%*s' "$n" '' | tr ' ' 'n')"
done

# --- Same output --------------------------------------------------------------
# The comparison is only fair if both sides do the same job: the harness with
# the bench engine and the floor must write the same bytes.
check_same() { # dir
  (cd "$WORK/$1" && "$HARNESS" >"$WORK/harness.out" && "$FLOOR" >"$WORK/floor.out") ||
    die "a run in $1 did not end with status 0"
  cmp "$WORK/harness.out" "$WORK/floor.out" ||
    die "the harness and the floor wrote different bytes in $1"
  rm -f "$WORK/harness.out" "$WORK/floor.out"
}
CASE_DIRS=(empty n10k n100k n4k lines)
((LARGEST > 100000)) && CASE_DIRS+=(nlarge)
for d in "${CASE_DIRS[@]}"; do check_same "$d"; done
say "the harness and the floor write identical bytes in: ${CASE_DIRS[*]}"

# --- Timings ------------------------------------------------------------------
# Each case runs in several rounds, every other one in reverse order, and the
# runs of all rounds are pooled. The machine is shared: a load that comes and
# goes then falls on both sides alike instead of on whichever ran first.
# Commands run without a shell (-N), so start-up is the program's own.
median_of() { # json files... -> "name<TAB>median seconds<TAB>runs" lines
  jq -s -r '[.[].results[]] | group_by(.command) | .[] |
    (map(.times) | add | sort) as $t | ($t | length) as $n |
    "\(.[0].command)\t\(if $n % 2 == 1 then $t[($n - 1) / 2]
                          else ($t[$n / 2 - 1] + $t[$n / 2]) / 2 end)\t\($n)\t\(
      map(.user + .system) | add / length)"' "$@"
}

TIMING_ROWS=()
time_case() { # label dir output rounds warmup runs-per-round harness-binary
  local label=$1 dir=$2 output=$3 rounds=$4 warmup=$5 runs=$6 harness=$7
  local out_arg=$output
  [[ $output == file ]] && out_arg=$WORK/output.txt
  local forward=(-n harness "$harness" -n floor "$FLOOR" -n "ls -f" "ls -f"
    -n find "find . -maxdepth 1 -type f")
  local reverse=(-n find "find . -maxdepth 1 -type f" -n "ls -f" "ls -f"
    -n floor "$FLOOR" -n harness "$harness")
  local tag="${dir}-${output}-$(basename "$(dirname "$harness")")"
  local round jsons=()
  say "timing: $label, output to $output"
  for ((round = 1; round <= rounds; round++)); do
    local order=("${forward[@]}")
    ((round % 2 == 0)) && order=("${reverse[@]}")
    (cd "$WORK/$dir" &&
      hyperfine -N --style basic --warmup "$warmup" --runs "$runs" --output="$out_arg" \
        --export-json "$LOGS/$tag-$round.json" "${order[@]}" >"$LOGS/$tag-$round.txt" 2>&1) ||
      {
        cat "$LOGS/$tag-$round.txt" >&2
        die "hyperfine failed: $label, output to $output"
      }
    jsons+=("$LOGS/$tag-$round.json")
  done
  rm -f "$WORK/output.txt"
  local name med count cpu h f l fnd n hc fc
  while IFS=$'\t' read -r name med count cpu; do
    case $name in
      harness) h=$med n=$count hc=$cpu ;;
      floor) f=$med fc=$cpu ;;
      "ls -f") l=$med ;;
      find) fnd=$med ;;
    esac
  done < <(median_of "${jsons[@]}")
  TIMING_ROWS+=("$label|$output|$n|$h|$f|$l|$fnd|$hc|$fc")
}

large_label=$(echo "$LARGEST" | sed -E ':a; s/([0-9])([0-9]{3})($|,)/\1,\2\3/; ta')
time_case "start-up, empty directory" empty null 6 20 100 "$HARNESS"
for out in null file pipe; do
  time_case "10,000 empty files" n10k "$out" 4 3 10 "$HARNESS"
  time_case "100,000 empty files" n100k "$out" 4 2 5 "$HARNESS"
  if ((LARGEST > 100000)); then
    time_case "$large_label empty files" nlarge "$out" 4 1 2 "$HARNESS"
  fi
  time_case "10,000 x 4 KiB, bench engine" n4k "$out" 4 3 8 "$HARNESS"
  time_case "10,000 x 4 KiB, reference engine" n4k "$out" 4 3 8 "$HARNESS_REF"
done

# --- Peak memory --------------------------------------------------------------
# The largest of three runs, in KiB, output to /dev/null.
max_rss() { # dir binary
  local best=0 kib
  for _ in 1 2 3; do
    kib=$(cd "$WORK/$1" && /usr/bin/time -v "$2" 2>&1 >/dev/null |
      awk -F': ' '/Maximum resident set size/ {print $2}')
    ((kib > best)) && best=$kib
  done
  echo "$best"
}
say "measuring peak memory"
RSS_ROWS=()
RSS_DIRS=(empty n10k n100k)
((LARGEST > 100000)) && RSS_DIRS+=(nlarge)
declare -A RSS_H RSS_F
for d in "${RSS_DIRS[@]}"; do
  RSS_H[$d]=$(max_rss "$d" "$HARNESS")
  RSS_F[$d]=$(max_rss "$d" "$FLOOR")
done

# --- System calls -------------------------------------------------------------
# Counted with strace -c over a whole run in the empty directory and in the
# 10,000-file one; the difference divided by 10,000 is what each file costs,
# start-up excluded.
say "counting system calls"
syscalls() { # dir binary -> "name calls" lines
  (cd "$WORK/$1" && strace -f -c -U calls,name -o "$WORK/strace.txt" "$2" >/dev/null)
  awk 'NF == 2 && $1 ~ /^[0-9]+$/ {print $2, $1}' "$WORK/strace.txt"
}
per_file() { # binary -> "writes stats getdents total" per file, and start-up total
  local -A c0 c1
  local name calls
  while read -r name calls; do c0[$name]=$calls; done < <(syscalls empty "$1")
  while read -r name calls; do c1[$name]=$calls; done < <(syscalls n10k "$1")
  diff_of() {
    local sum=0 s
    for s in "$@"; do sum=$((sum + ${c1[$s]:-0} - ${c0[$s]:-0})); done
    echo "$sum"
  }
  local w st g t
  w=$(diff_of write)
  st=$(diff_of stat lstat fstat newfstatat statx fstatat64 stat64 lstat64 fstat64)
  g=$(diff_of getdents64 getdents)
  t=$(diff_of total)
  echo "$w $st $g $t ${c0[total]:-0} ${c0[openat]:-0}"
}
SYS_H=$(per_file "$HARNESS")
SYS_R=$(per_file "$HARNESS_REF")
SYS_F=$(per_file "$FLOOR")

# One write per line: the sizes of the writes, in order, must be the lengths
# of the lines, in order. Checked on the directory whose lines run up to 256
# bytes, and on the 10,000-file one.
writes_match_lines() { # dir
  (cd "$WORK/$1" && strace -qq -e trace=write -e signal=none -o "$WORK/writes.txt" \
    "$HARNESS" >"$WORK/lines.out")
  # The harness writes to its own duplicate of standard output; the bench
  # engine writes nothing.
  awk '/^write\(/ {print $NF}' "$WORK/writes.txt" >"$WORK/write-sizes"
  awk 'BEGIN {RS = "\n"} {print length($0) + 1}' "$WORK/lines.out" >"$WORK/line-sizes"
  local longest
  longest=$(sort -n "$WORK/line-sizes" | tail -1)
  if cmp -s "$WORK/write-sizes" "$WORK/line-sizes"; then
    echo "yes ($(wc -l <"$WORK/line-sizes") lines up to $longest bytes, one write each)"
  else
    echo "NO ($(wc -l <"$WORK/write-sizes") writes for $(wc -l <"$WORK/line-sizes") lines)"
  fi
}
ONE_WRITE_LINES=$(writes_match_lines lines)
ONE_WRITE_10K=$(writes_match_lines n10k)

# --- Table --------------------------------------------------------------------
ms() { awk -v s="$1" 'BEGIN {printf "%.2f", s * 1000}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
mib() { awk -v k="$1" 'BEGIN {printf "%.2f", k / 1024}'; }
per10k() { awk -v n="$1" 'BEGIN {printf "%.4f", n / 10000}'; }
verdict() { awk -v v="$1" -v lim="$2" 'BEGIN {print (v <= lim) ? "met" : "MISSED"}'; }

TARGETS=()
{
  echo "## Results"
  echo
  echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "- Machine: $(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)," \
    "$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo)," \
    "Linux $(uname -r), $(awk -F= '/^PRETTY_NAME/ {gsub(/"/, "", $2); print $2}' /etc/os-release)"
  echo "- File system of the directories: $(df -T "$WORK" | awk 'NR == 2 {print $2}')"
  local_changes=""
  git -C "$REPO" diff --quiet HEAD -- harness runtime include 2>/dev/null ||
    local_changes=" with local changes to the harness"
  echo "- Harness: commit $(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo unknown)$local_changes," \
    "Release build; $(hyperfine --version), $(strace -V | head -1 | sed 's/ -- version//')"
  echo "- Load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) when the table was written;" \
    "the machine is shared, so only side-by-side ratios count"
  echo
  echo "### Time (median of all runs, pooled over rounds in alternating order)"
  echo
  echo "| case | stdout | runs | harness ms | floor ms | harness / floor | ls -f ms | find ms | CPU harness / floor |"
  echo "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
  for row in "${TIMING_ROWS[@]}"; do
    IFS='|' read -r label out n h f l fnd hc fc <<<"$row"
    echo "| $label | $out | $n | $(ms "$h") | $(ms "$f") | $(ratio "$h" "$f") | $(ms "$l") | $(ms "$fnd") | $(ratio "$hc" "$fc") |"
  done
  echo
  echo "Harness rows use the bench engine (constant verdict, never touches the file) except"
  echo "\"reference engine\" rows. stdout: null is /dev/null, file a regular file, pipe a pipe"
  echo "that hyperfine drains (its --output option), so no shell runs on either side."
  echo "Times are medians of wall-clock time; the targets are judged on harness / floor."
  echo "CPU harness / floor compares the mean user + system time, which a busy machine"
  echo "disturbs less than wall-clock time, most of all with a pipe, where the wall-clock"
  echo "time also depends on when the reading side gets a core."
  echo
  echo "### Peak memory (max RSS, largest of three runs, stdout to /dev/null)"
  echo
  echo "| files | harness MiB | floor MiB | harness - floor MiB |"
  echo "| ---: | ---: | ---: | ---: |"
  for d in "${RSS_DIRS[@]}"; do
    case $d in empty) n=0 ;; n10k) n=10,000 ;; n100k) n=100,000 ;; nlarge) n=$large_label ;; esac
    echo "| $n | $(mib "${RSS_H[$d]}") | $(mib "${RSS_F[$d]}") |" \
      "$(mib $((RSS_H[$d] - RSS_F[$d]))) |"
  done
  echo
  echo "### System calls per file (10,000 empty files, start-up subtracted)"
  echo
  echo "| program | write | stat family | getdents64 | total | start-up total | start-up openat |"
  echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: |"
  for pair in "harness, bench engine:$SYS_H" "harness, reference engine:$SYS_R" "floor:$SYS_F"; do
    read -r w st g t s0 o0 <<<"${pair#*:}"
    echo "| ${pair%%:*} | $(per10k "$w") | $(per10k "$st") | $(per10k "$g") | $(per10k "$t") | $s0 | $o0 |"
  done
  echo
  echo "One write per line, harness with the bench engine:"
  echo "lines of 9 to 256 bytes: $ONE_WRITE_LINES; 10,000 files: $ONE_WRITE_10K."
  echo
  echo "### Targets"
  echo
  for row in "${TIMING_ROWS[@]}"; do
    IFS='|' read -r label out n h f _ <<<"$row"
    r=$(ratio "$h" "$f")
    case $label in
      start-up*) echo "- start-up, empty directory: harness / floor $r <= 1.3: $(verdict "$r" 1.3)" ;;
      "100,000 empty files" | "$large_label empty files")
        echo "- $label to $out: harness / floor $r <= 1.10: $(verdict "$r" 1.10)" ;;
    esac
  done
  read -r w st _ <<<"$SYS_H"
  echo "- one write per line of up to 256 bytes: $([[ $ONE_WRITE_LINES == yes* && $ONE_WRITE_10K == yes* ]] && echo met || echo MISSED)"
  echo "- no stat-family call for regular files: $st calls for 10,000 files: $( ((st == 0)) && echo met || echo MISSED)"
  if ((LARGEST > 100000)); then
    growth=$((RSS_H[nlarge] - RSS_H[n10k]))
    over=$((RSS_H[nlarge] - RSS_F[nlarge]))
    echo "- peak RSS at $large_label files within 1 MiB of 10,000 files: $(mib "$growth") MiB more:" \
      "$( ((growth <= 1024)) && echo met || echo MISSED)"
    echo "- peak RSS at most the floor's + 2 MiB: $(mib "$over") MiB over the floor at $large_label files:" \
      "$( ((over <= 2048)) && echo met || echo MISSED)"
  fi
} >"$WORK/table.md"

cat "$WORK/table.md"
{
  echo "# Benchmark results"
  echo
  echo "Written by bench/run.sh; see bench/README.md for what each figure means."
  echo
  cat "$WORK/table.md"
} >"$RESULTS"
say "table written to $RESULTS"
