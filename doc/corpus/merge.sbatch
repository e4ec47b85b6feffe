#!/bin/bash
# The merge of doc/corpus/array.sbatch's shards, as a job that starts when
# every task of the array has completed:
#   sbatch --dependency=afterok:$job merge.sbatch /srv/results
# It writes /srv/results/all (results.jsonl, summary.json) and the run's
# page, /srv/results/all/report.html.
#SBATCH --job-name=scanharness-corpus-merge
#SBATCH --output=scanharness-corpus-%j-merge.log
set -uo pipefail
results=$1
scanharness-corpus merge "$results/all" "$results"/shard-*
status=$?
# 1: crashes or hangs found, the merged result; the job completes.
[ $status -le 1 ] || exit $status
scanharness-corpus report "$results/all" || exit $?
exit 0
