#!/bin/bash
# scanharness-corpus as a Slurm job array: each task scans its share of the
# corpus (SLURM_ARRAY_TASK_ID of SLURM_ARRAY_TASK_COUNT) into a folder of
# its own on a shared file system. Submit, then merge when all are done:
#   sbatch doc/corpus/array.sbatch /srv/samples /srv/results
#   scanharness-corpus merge /srv/results/all /srv/results/shard-*
#SBATCH --job-name=scanharness-corpus
#SBATCH --array=0-3
#SBATCH --cpus-per-task=2
#SBATCH --output=scanharness-corpus-%a.log
set -euo pipefail
corpus=$1
results=$2
# --resume: a task that Slurm runs again finishes what it left.
exec scanharness-corpus run --resume -j "${SLURM_CPUS_PER_TASK:-1}" \
  "$corpus" "$results/shard-$SLURM_ARRAY_TASK_ID"
