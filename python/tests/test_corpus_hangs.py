"""Hangs with stacks: before a hung harness run is ended, the runner asks
the scan where every thread is, and hangs group by those stacks. Two
samples that hang in the same place make one group, one that hangs
elsewhere (waiting for a child process) another; with SIGQUIT ignored by
the runner (and so by the harness), the system's view groups them the
same way; and whatever the scan does, nothing of the run is left
running."""
import json
import os
import pathlib
import resource
import signal
import subprocess
import sys

import pytest

from scanharness_corpus import runs

from test_corpus_run import CHILD_ENV, ENGINE, HARNESS, RUNNER, install

pytestmark = pytest.mark.skipif(not HARNESS or not ENGINE,
                                reason="SCANHARNESS_TEST_HARNESS and _ENGINE name the builds")


def allow_cores() -> None:
    # Cores as large as they come: SIGQUIT must still leave none in the
    # corpus (whose folders the scans run in).
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def ignore_quit() -> None:
    allow_cores()
    signal.signal(signal.SIGQUIT, signal.SIG_IGN)


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("hangs")
    root = tmp / "corpus"
    marker = tmp / "child-ran"
    files = {"a/hang-1": "TE:HANG\n", "b/hang-2": "TE:HANG\n",
             # The engine waits for a child that sleeps: another place.
             "c/waits": "TE:SHELL echo $$ > %s; exec sleep 300\n" % marker,
             "a/clean": "x", "c/clean": "y"}
    for rel, content in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(content)
    return tmp, root, install(tmp, ENGINE), marker


def alive(pid: int) -> bool:
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.mark.parametrize("quit_ignored, source", [(False, "record"), (True, "system")])
def test_hangs_group_by_stacks(corpus, quit_ignored, source):
    """`source`: where the stacks of the two TE:HANG samples come from. The
    engine that waits in system() has SIGQUIT ignored while it waits (the
    C library does so), so its stacks always come from the system."""
    tmp, root, harness, marker = corpus
    out = tmp / ("out-%s" % source)
    done = subprocess.run([sys.executable, str(RUNNER), "run", str(root), str(out),
                           "--harness", str(harness), "--quiet", "--timeout", "2", "-j", "1"],
                          capture_output=True, text=True, env=CHILD_ENV,
                          preexec_fn=ignore_quit if quit_ignored else allow_cores)
    assert done.returncode == 1, done.stderr
    records = {r["path"]: r for r in map(json.loads, (out / "results.jsonl").read_text()
                                         .splitlines())}
    hangs = {path: r for path, r in records.items() if r["outcome"] == "hang"}
    assert sorted(hangs) == ["a/hang-1", "b/hang-2", "c/waits"]
    assert [hangs[p]["stacks from"] for p in sorted(hangs)] == [source, source, "system"]
    assert hangs["a/hang-1"]["group"] == hangs["b/hang-2"]["group"]
    assert hangs["a/hang-1"]["group"] != hangs["c/waits"]["group"]
    signature = hangs["a/hang-1"]["signature"]
    assert signature.startswith("hang | ") and signature != "hang | no stacks"
    if source == "record":
        # The scan's own record, named by the reader: the engine's call.
        assert "ScanSingleFile" in signature
    else:
        assert "libc.so.6+0x" in signature
    assert sorted(p.relative_to(root).as_posix() for p in root.rglob("*")
                  if p.is_file()) == ["a/clean", "a/hang-1", "b/hang-2", "c/clean", "c/waits"]
    # The other files were scanned past the hangs.
    assert records["a/clean"]["outcome"] == records["c/clean"]["outcome"] == "verdict"
    # The engine's child was ended with the run.
    child = int(marker.read_text())
    assert not alive(child)
    # The report reads the groups back: two groups of hangs, 2 and 1.
    run = runs.read_run(str(out))
    assert sorted(g.count for g in run.hang_groups.values()) == [1, 2]
    assert all(g.frames for g in run.hang_groups.values())


def test_no_harness_left(corpus):
    # Every scan of the runs above has ended.
    tmp = corpus[0]
    left = []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                exe = os.readlink(entry / "exe")
            except OSError:
                continue
            if exe.startswith(str(tmp)):
                left.append(entry.name)
    assert left == []
