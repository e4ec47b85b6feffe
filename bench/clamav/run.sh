#!/usr/bin/env bash
# Benchmark: scanharness with the ClamAV engine against clamscan, both with
# the same database on the same 10,000-file folder, timed by hyperfine.
#
#   bench/clamav/run.sh [BUILD_DIR]
#
# BUILD_DIR is the CMake build folder holding bin/scanharness and
# engines/clamav/ (default: build/ at the top of the repository). RUNS and
# WARMUP set hyperfine's run counts. The table is printed and written to
# bench/clamav/RESULTS.md.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-$repo/build}
runs=${RUNS:-10}
warmup=${WARMUP:-2}
files=10000
samples_dir=/usr/share/clamav-testfiles

for tool in hyperfine clamscan awk; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is needed" >&2; exit 2; }
done
harness=$build/bin/scanharness
engine=$build/engines/clamav/libtavi_kor.so
db=$build/engines/clamav/clamav-db
for need in "$harness" "$engine" "$db"; do
  [[ -e $need ]] || { echo "run.sh: $need is missing: build first" >&2; exit 2; }
done

work=$(mktemp -d /tmp/clamav-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
install=$work/install
scan=$work/scan
mkdir -p "$install" "$scan"

# The harness loads the engine beside it and the engine the database beside
# itself, so the three go into one folder as a user would set them up.
cp "$harness" "$engine" "$install/"
cp -r "$db" "$install/clamav-db"

# The folder lives on the same disk as /tmp, like files a user would scan.
# Most files are small texts of varied size; a few are detections: the
# clamav-testfiles samples (archives and packed programs, which make both
# scanners unpack) and EICAR files made here.
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
detections=0
if [[ -d $samples_dir ]]; then
  for round in 1 2; do
    for sample in "$samples_dir"/*; do
      cp "$sample" "$scan/r$round-$(basename "$sample")"
      detections=$((detections + 1))
    done
  done
fi
for i in $(seq 1 12); do
  printf '%s' "$eicar" >"$scan/eicar-$i.com"
  detections=$((detections + 1))
done
texts=$((files - detections))
awk -v dir="$scan" -v n="$texts" 'BEGIN {
  srand(42)
  line = "The quick brown fox jumps over the lazy dog; 0123456789 and some more words."
  for (i = 1; i <= n; i++) {
    path = sprintf("%s/text-%05d.txt", dir, i)
    lines = 1 + int(rand() * 50)
    for (j = 1; j <= lines; j++) print i, j, line > path
    close(path)
  }
}'
count=$(find "$scan" -maxdepth 1 -type f | wc -l)
echo "scan folder: $scan ($count files, $detections of them detections)"

# Both scanners must really find the detections, or the timings mean nothing.
found_harness=$(cd "$scan" && "$install/scanharness" | grep -c 'UNOFFICIAL' || true)
found_clamscan=$(clamscan -d "$install/clamav-db" --no-summary "$scan" | grep -c 'FOUND$' || true)
echo "detections: harness $found_harness, clamscan $found_clamscan, expected $detections"
if [[ $found_harness -ne $detections || $found_clamscan -ne $detections ]]; then
  echo "run.sh: a scanner missed detections, not timing" >&2
  exit 1
fi

# The four commands, by the names the table uses. clamscan exits 1 when it
# finds something, hence --ignore-failure.
names=(harness harness-tmp-on-disk clamscan clamscan-tempdir-shm)
commands=(
  "cd '$scan' && '$install/scanharness' >/dev/null"
  "cd '$scan' && TAVIKOR_CLAMAV_TMPDIR=/tmp '$install/scanharness' >/dev/null"
  "clamscan -d '$install/clamav-db' --no-summary '$scan' >/dev/null"
  "clamscan -d '$install/clamav-db' --no-summary --tempdir=/dev/shm '$scan' >/dev/null"
)
args=()
for i in "${!names[@]}"; do
  args+=(-n "${names[$i]}" "${commands[$i]}")
done
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
csv=$work/times.csv
hyperfine --warmup "$warmup" --runs "$runs" --ignore-failure --export-csv "$csv" --style basic "${args[@]}"

table=$(awk -F, -v files="$count" '
  NR == 1 { next }
  { name[NR] = $1; mean[NR] = $2; sd[NR] = $3; if ($1 == "harness") h = $2; last = NR }
  END {
    printf "| command | mean time (s) | files per second | harness speed / this speed |\n"
    printf "| --- | ---: | ---: | ---: |\n"
    for (i = 2; i <= last; i++)
      printf "| %s | %.3f ± %.3f | %.0f | %.2f |\n", name[i], mean[i], sd[i], files / mean[i], mean[i] / h
  }' "$csv")

cpu=$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)
{
  echo "# ClamAV engine benchmark"
  echo
  echo "Made by \`bench/clamav/run.sh\` on $(date -u +%Y-%m-%d): $count files ($detections detections," \
       "the rest small texts) in a folder under /tmp, the same 3-signature database for both scanners," \
       "$runs runs after $warmup warm-up runs, output to /dev/null."
  echo "Machine: $(nproc) cores, $cpu; libclamav $(clamscan --version | awk '{ print $2 }' | cut -d/ -f1);" \
       "load average before the timing: $load_before."
  echo
  echo "$table"
  echo
  echo "The last column is the harness's files per second divided by each command's: how many times" \
       "faster the harness with the ClamAV engine (temporary folder on /dev/shm, its default here) is."
  echo
  echo "Commands (SCAN is the generated folder, INSTALL holds scanharness, libtavi_kor.so and clamav-db):"
  echo
  for i in "${!names[@]}"; do
    echo "- ${names[$i]}: \`$(printf '%s' "${commands[$i]}" | sed -e "s|'$scan'|SCAN|g" -e "s|'$install/|INSTALL/|g" -e "s|INSTALL/clamav-db'|INSTALL/clamav-db|g" -e "s|scanharness'|scanharness|g")\`"
  done
} >"$here/RESULTS.md"

echo
echo "$table"
echo
echo "written to $here/RESULTS.md"
