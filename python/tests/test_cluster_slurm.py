"""The Slurm example for real: a one-node Slurm cluster on this machine
(Debian's slurmctld, slurmd and munged, with a configuration, ports, state,
munge key and socket of its own in a temporary folder), the project's
doc/corpus/array.sbatch submitted as a job array over a corpus with crashes
and a hang, doc/corpus/merge.sbatch as a job that depends on it (afterok),
as the README's Slurm section shows; the merged result must equal one run
on one machine. The cluster is stopped afterwards, whatever happened, and
nothing it started is left running. Where the cluster cannot start, the
test says why and fails.

Needs root (the daemons run as root here, as in CI) and the harness and
test engine of a build (SCANHARNESS_TEST_HARNESS, SCANHARNESS_TEST_ENGINE)."""
import ctypes
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import time
from dataclasses import dataclass, field

import pytest

from test_corpus_run import CHILD_ENV, ENGINE, HARNESS, PACKAGES, RUNNER, install, outcomes

SOURCE = PACKAGES.parent
ARRAY = SOURCE / "doc" / "corpus" / "array.sbatch"
MERGE = SOURCE / "doc" / "corpus" / "merge.sbatch"
DAEMONS = {"munged": "/usr/sbin/munged", "slurmctld": "/usr/sbin/slurmctld",
           "slurmd": "/usr/sbin/slurmd"}
# How long the cluster may take to come up, and the jobs to end (both, in
# all); well inside CTest's limit for the test (tests/cluster), so that the
# test always stops what it started itself.
START_SECONDS = 60
JOB_SECONDS = 180
PR_SET_PDEATHSIG = 1


def die_with_parent() -> None:
    """In a daemon's child before exec: the system kills it when the test
    process ends, however that ends (even by SIGKILL)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG)")


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@dataclass
class Cluster:
    """A Slurm cluster of one node, all of whose files lie in `root`."""
    root: pathlib.Path
    env: dict[str, str] = field(default_factory=dict)
    daemons: dict[str, subprocess.Popen] = field(default_factory=dict)
    deadline: float = 0.0

    @property
    def conf(self) -> pathlib.Path:
        return self.root / "slurm.conf"

    def configure(self) -> None:
        for folder in ("state", "spool", "munge", "log"):
            (self.root / folder).mkdir(mode=0o700)
        key = self.root / "munge" / "munge.key"
        key.write_bytes(os.urandom(1024))
        key.chmod(0o400)
        socket_path = self.root / "munge" / "munge.socket"
        cpus = min(os.cpu_count() or 1, 2)
        self.conf.write_text("\n".join([
            "ClusterName=scanharness-test",
            "SlurmctldHost=localhost",
            "SlurmctldPort=%d" % free_port(),
            "SlurmdPort=%d" % free_port(),
            "AuthType=auth/munge",
            "CredType=cred/munge",
            "AuthInfo=socket=%s" % socket_path,
            "SlurmUser=root", "SlurmdUser=root",
            "StateSaveLocation=%s" % (self.root / "state"),
            "SlurmdSpoolDir=%s" % (self.root / "spool"),
            "SlurmctldPidFile=%s" % (self.root / "slurmctld.pid"),
            "SlurmdPidFile=%s" % (self.root / "slurmd.pid"),
            "SlurmctldLogFile=%s" % (self.root / "log" / "slurmctld.log"),
            "SlurmdLogFile=%s" % (self.root / "log" / "slurmd.log"),
            "ProctrackType=proctrack/linuxproc",
            "TaskPlugin=task/none",
            "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_Core",
            "ReturnToService=2",
            "MpiDefault=none",
            "JobAcctGatherType=jobacct_gather/none",
            "AccountingStorageType=accounting_storage/none",
            "SchedulerType=sched/backfill",
            "NodeName=localhost CPUs=%d State=UNKNOWN" % cpus,
            "PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP",
            ""]))
        self.env = dict(CHILD_ENV, SLURM_CONF=str(self.conf))

    def start(self) -> None:
        missing = [path for path in DAEMONS.values() if not os.access(path, os.X_OK)]
        if missing:
            pytest.fail("Slurm cannot start: %s missing (tools/setup.sh installs slurm-wlm "
                        "and munge)" % ", ".join(missing))
        munge = self.root / "munge"
        # In the foreground, as children of the test that die with it.
        self.daemon("munged", [DAEMONS["munged"], "--foreground", "--force",
                               "--key-file=%s" % (munge / "munge.key"),
                               "--socket=%s" % (munge / "munge.socket"),
                               "--pid-file=%s" % (munge / "munged.pid"),
                               "--log-file=%s" % (self.root / "log" / "munged.log"),
                               "--seed-file=%s" % (munge / "munged.seed")],
                    munge / "munge.socket")
        self.daemon("slurmctld", [DAEMONS["slurmctld"], "-D", "-c", "-f", str(self.conf)],
                    self.root / "slurmctld.pid")
        self.daemon("slurmd", [DAEMONS["slurmd"], "-D", "-N", "localhost", "-f",
                               str(self.conf)],
                    self.root / "slurmd.pid")
        deadline = time.monotonic() + START_SECONDS
        state = ""
        while time.monotonic() < deadline:
            state = self.command("sinfo", "-h", "-N", "-o", "%t", check=False).strip()
            if state in ("idle", "mix", "alloc"):
                return
            time.sleep(0.5)
        pytest.fail("the Slurm node did not become idle in %d s (sinfo: %r)\n%s"
                    % (START_SECONDS, state, self.logs()))

    def daemon(self, name: str, command: list[str], ready: pathlib.Path) -> None:
        """Starts a daemon in the foreground and waits for the file it
        makes when it is ready; fails with its log when it ends first."""
        with open(self.root / "log" / ("%s.out" % name), "wb") as out:
            process = subprocess.Popen(command, env=self.env, stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=subprocess.STDOUT,
                                       preexec_fn=die_with_parent)
        self.daemons[name] = process
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and process.poll() is None:
            if ready.exists():
                return
            time.sleep(0.1)
        pytest.fail("%s did not start (status %s)\n%s" % (name, process.poll(), self.logs()))

    def command(self, *args: str, check: bool = True) -> str:
        done = subprocess.run(list(args), env=self.env, capture_output=True, text=True,
                              timeout=60, cwd=self.root, stdin=subprocess.DEVNULL)
        if check:
            assert done.returncode == 0, \
                "%s: %s%s\n%s" % (args, done.stdout, done.stderr, self.logs())
        return done.stdout

    def states(self, job: str) -> list[str]:
        """The states of a job (each task of an array)."""
        text = self.command("scontrol", "-o", "show", "job", job, check=False)
        return [word.split("=", 1)[1] for line in text.splitlines()
                for word in line.split() if word.startswith("JobState=")]

    def wait(self, job: str) -> list[str]:
        if not self.deadline:
            self.deadline = time.monotonic() + JOB_SECONDS
        while time.monotonic() < self.deadline:
            states = self.states(job)
            if states and all(s in ("COMPLETED", "FAILED", "CANCELLED", "TIMEOUT",
                                    "NODE_FAIL", "OUT_OF_MEMORY", "BOOT_FAIL", "DEADLINE")
                              for s in states):
                return states
            time.sleep(0.5)
        pytest.fail("job %s did not end in %d s: %s\n%s"
                    % (job, JOB_SECONDS, self.states(job), self.logs()))

    def logs(self) -> str:
        parts = []
        logs = sorted((self.root / "log").glob("*.*")) + sorted(self.root.glob("*.log"))
        for log in logs:
            lines = log.read_text(errors="replace").splitlines()[-15:]
            parts.append("--- %s\n%s" % (log.name, "\n".join(lines)))
        return "\n".join(parts)

    def stop(self) -> list[str]:
        """Stops the daemons, slurmd first, and anything a job left; gives
        the names of those that had to be killed."""
        if "slurmctld" in self.daemons:
            self.command("scancel", "--full", "--quiet", "-u", "root", check=False)
        forced = []
        for name in ("slurmd", "slurmctld", "munged"):
            process = self.daemons.pop(name, None)
            if process is None:
                continue
            process.terminate()
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                forced.append(name)
                process.kill()
                process.wait()
        return forced


def alive(pid: int) -> bool:
    """Whether a process is there and not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def under(root: pathlib.Path) -> list[str]:
    """Processes whose command line names a path under `root`."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            command = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(
                "utf-8", "replace")
        except OSError:
            continue
        if str(root) in command and alive(int(entry.name)):
            found.append("%s %s" % (entry.name, command))
    return found


def plant(root: pathlib.Path) -> None:
    """A corpus of several folders, with crashes of two kinds and a hang."""
    files = {"top/crash-a": "TE:FAULT segv\n", "deep/er/crash-b": "TE:FAULT segv\n",
             "deep/div": "TE:FAULT intdiv0\n", "slow/hang": "TE:HANG\n",
             "said/det": "TE:SAY Virus.Planted\n"}
    for i in range(40):
        files["folder-%d/f%02d" % (i % 8, i)] = "clean %d" % i
    for rel, content in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(content)


def summary_of(folder: pathlib.Path) -> dict:
    summary = json.loads((folder / "summary.json").read_text())
    return {"files": summary["files"], "verdicts": summary["verdicts"],
            "crashes": summary["crashes"], "hangs": sorted(summary["hangs"]),
            "groups": sorted((g["group"], g["signature"], g["count"], sorted(g["files"]))
                             for g in summary["groups"])}


@pytest.mark.skipif(not HARNESS or not ENGINE,
                    reason="SCANHARNESS_TEST_HARNESS and _ENGINE name the builds")
def test_array_and_merge_equal_one_run(tmp_path):
    if os.geteuid() != 0:
        pytest.fail("the Slurm test starts slurmctld, slurmd and munged as root; run it as "
                    "root (CI does)")
    harness = install(tmp_path, ENGINE)
    corpus, results = tmp_path / "corpus", tmp_path / "results"
    plant(corpus)
    results.mkdir()
    cluster = Cluster(tmp_path / "cluster")
    cluster.root.mkdir()
    cluster.configure()
    # The jobs find the programs as an installed system's users do: on PATH.
    cluster.env["PATH"] = "%s:%s:%s" % (harness.parent, RUNNER.parent,
                                        cluster.env.get("PATH", "/usr/bin:/bin"))
    try:
        cluster.start()
        # The README's Slurm section, with a short hang limit.
        array = cluster.command("sbatch", "--parsable", str(ARRAY), str(corpus), str(results),
                                "--timeout", "3").strip().split(";")[0]
        merge = cluster.command("sbatch", "--parsable", "--dependency=afterok:%s" % array,
                                str(MERGE), str(results)).strip().split(";")[0]
        merged_state = cluster.wait(merge)
        array_states = cluster.wait(array)
        assert array_states == ["COMPLETED"] * 4, cluster.logs()
        assert merged_state == ["COMPLETED"], cluster.logs()
    finally:
        forced = cluster.stop()
        left = under(tmp_path)
        assert left == [], "left running: %s" % left
    assert forced == [], "had to be killed: %s" % forced

    single = tmp_path / "single"
    done = subprocess.run([sys.executable, str(RUNNER), "run", str(corpus), str(single),
                           "--harness", str(harness), "--quiet", "--timeout", "3"],
                          capture_output=True, text=True, env=CHILD_ENV)
    assert done.returncode == 1, done.stderr
    merged = results / "all"
    assert sorted(p.name for p in results.iterdir()) == [
        "all", "shard-0", "shard-1", "shard-2", "shard-3"]
    assert outcomes(merged) == outcomes(single)
    assert summary_of(merged) == summary_of(single)
    assert summary_of(merged)["crashes"] == 3 and summary_of(merged)["hangs"] == ["slow/hang"]
    # The merge job made the page of the merged run.
    assert (merged / "report.html").stat().st_size > 0
    shutil.rmtree(cluster.root / "state", ignore_errors=True)
