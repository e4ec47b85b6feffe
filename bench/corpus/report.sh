#!/usr/bin/env bash
# The report and the diff of a run of a million records: time and peak
# memory (GNU time's maximum resident set size) of `scanharness-corpus
# report OUTPUT --diff OLD` and of `scanharness-corpus diff --json OLD NEW`
# on two synthetic runs. Target: each within a minute and 1 GiB.
#   bench/corpus/report.sh [RECORDS] (default 1000000)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
records=${1:-1000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PYTHONPATH=$here/python

# Two runs over one corpus of RECORDS files in folders of 500: 1% detected,
# 0.1% crashing in 300 groups (each crash record as large as a real one),
# 50 hangs, a time mark on every 500th record. The later run differs: 1,000
# verdicts changed, 200 detections lost, a new crash group, a group gone.
/usr/bin/python3 - "$work" "$records" <<'PY'
import json, os, random, sys
work, total = sys.argv[1], int(sys.argv[2])
frames = [{"address": "0x7F00000%05X" % i, "module": "libtavi_kor.so", "offset": i * 16,
           "function": "engine::parse%d()" % i, "line": "engine.cc:%d" % i} for i in range(12)]
report = "Runtime error 216 at 0x7F0000001234\r\n" + "".join(
    "  0x7F00000%05X\r\n" % i for i in range(12)) + "\r\n"
modules = "Modules:\r\n" + "".join("  0x7F00%08X 0x7F00%08X /usr/lib/x%d.so\r\n" % (i, i + 1, i)
                                   for i in range(40))
def write(name, later):
    rng = random.Random(1)
    start = 1_800_000_000.0
    with open(os.path.join(work, name, "results.jsonl"), "w") as out:
        for i in range(total):
            path = "set-%04d/sub-%d/sample-%07d.bin" % (i // 500, i % 3, i)
            roll = rng.random()
            record = {"path": path, "outcome": "verdict", "verdict": "OK"}
            if roll < 0.01:
                record["verdict"] = "Trojan.Synthetic.%d" % (i % 200)
                if later and i % 50 == 0:
                    record["verdict"] = "OK"
            elif roll < 0.011:
                group = i % 300
                if later and group == 7:
                    group = 301
                sig = "216 | engine::parse%d() < engine::scan() < ScanSingleFile" % group
                record = {"path": path, "outcome": "crash", "ending": "exit 216",
                          "reproduced": True, "signature": sig, "group": "%012x" % group,
                          "report": report, "record": {"stacks": [{"thread": 1,
                          "role": "faulting", "frames": frames}]}, "modules": modules,
                          "frames": frames, "reproducer": "d=$(mktemp -d) && ln -s /srv/%s "
                          "\"$d/\" && cd \"$d\" && scanharness" % path}
            elif i % 20000 == 3:
                record = {"path": path, "outcome": "hang", "ending": "hang"}
            if later and i % 1000 == 1 and record["outcome"] == "verdict":
                record["verdict"] = "OK (changed)"
            if i % 500 == 499:
                record["t"] = round(start + i / 20000.0 * (1.5 if i > total / 2 else 1.0), 3)
            out.write(json.dumps(record) + "\n")
for name, later in (("old", False), ("new", True)):
    os.makedirs(os.path.join(work, name))
    write(name, later)
PY
ls -l "$work"/old/results.jsonl "$work"/new/results.jsonl | awk '{print $5, $9}'

measure() {
  local title=$1; shift
  /usr/bin/time -v "$@" >"$work/out" 2>"$work/time" || [ $? -le 4 ]
  local seconds rss
  seconds=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")
  printf '| %s | %s | %s MiB |\n' "$title" "$seconds" "$((rss / 1024))"
}
echo "| $records records | wall clock (m:ss) | peak memory |"
echo "| --- | ---: | ---: |"
measure "report --diff" /usr/bin/python3 "$here/python/bin/scanharness-corpus" report \
  "$work/new" --diff "$work/old" -o "$work/report.html"
measure "diff --json" /usr/bin/python3 "$here/python/bin/scanharness-corpus" diff --json \
  "$work/old" "$work/new"
measure "diff (text)" /usr/bin/python3 "$here/python/bin/scanharness-corpus" diff \
  "$work/old" "$work/new"
echo "page: $(stat -c %s "$work/report.html") bytes"
