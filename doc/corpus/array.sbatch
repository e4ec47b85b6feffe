#!/bin/bash
# scanharness-corpus as a Slurm job array: each task scans its share of the
# corpus (SLURM_ARRAY_TASK_ID of SLURM_ARRAY_TASK_COUNT) into a folder of
# its own on a file system that every node sees. Submit it, then the merge
# as a job that waits for the whole array:
#   job=$(sbatch --parsable array.sbatch /srv/samples /srv/results)
#   sbatch --dependency=afterok:$job merge.sbatch /srv/results
# Options after the two folders go to `scanharness-corpus run` (such as
# --timeout 30).
#SBATCH --job-name=scanharness-corpus
#SBATCH --array=0-3
#SBATCH --cpus-per-task=2
#SBATCH --output=scanharness-corpus-%A-%a.log
set -uo pipefail
corpus=$1
results=$2
shift 2
# --resume: a task that Slurm runs again finishes what it left.
scanharness-corpus run --resume -j "${SLURM_CPUS_PER_TASK:-1}" "$@" \
  "$corpus" "$results/shard-$SLURM_ARRAY_TASK_ID"
status=$?
# Status 1 says crashes or hangs were found: a result, which the merge
# reports, so the task completes. Any other failure (2 a usage error, 3 the
# run could not finish, 130 stopped) fails the task, and the merge, which
# waits with afterok, does not run on a missing share.
[ $status -eq 1 ] && exit 0
exit $status
