"""The corpus runner on real runs of the harness: a tree with planted
crashes, hangs, deaths by signal and clean files; an interrupted run
resumed; shards merged; the reference and ClamAV engines through links.

The harness and the engines come from the environment (CTest gives them):
SCANHARNESS_TEST_HARNESS, SCANHARNESS_TEST_ENGINE, SCANHARNESS_READER, and
optionally SCANHARNESS_REFERENCE_ENGINE, SCANHARNESS_CLAMAV_ENGINE."""
import hashlib
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import pytest

PACKAGES = pathlib.Path(__file__).resolve().parent.parent
RUNNER = PACKAGES / "bin" / "scanharness-corpus"
# The programs find their packages as an installed tree's would, through the
# environment.
CHILD_ENV = dict(os.environ, PYTHONPATH=str(PACKAGES))
HARNESS = os.environ.get("SCANHARNESS_TEST_HARNESS")
ENGINE = os.environ.get("SCANHARNESS_TEST_ENGINE")
READER = os.environ.get("SCANHARNESS_READER", str(PACKAGES / "bin" / "scanharness-symbolize"))

pytestmark = pytest.mark.skipif(not HARNESS or not ENGINE,
                                reason="SCANHARNESS_TEST_HARNESS and _ENGINE name the builds")


def install(tmp_path, engine):
    """The harness with `engine` beside it."""
    folder = tmp_path / ("bin-" + hashlib.sha256(engine.encode()).hexdigest()[:8])
    folder.mkdir()
    assert HARNESS is not None
    shutil.copy(HARNESS, folder / "scanharness")
    shutil.copy(engine, folder / os.path.basename(engine))
    helpers = pathlib.Path(engine).parent / "helpers"
    if helpers.is_dir():
        shutil.copytree(helpers, folder / "helpers")
    return folder / "scanharness"


def plant(root):
    """A tree of samples: clean files, crashes of two kinds, a death by a
    signal that is passed on (SIGTRAP, with a crash record and no report), a
    hang, and names a line could be forged with."""
    files = {
        "clean-1": "one", "top/clean-2": "two", "top/deeper/clean-3": "three",
        "top/crash-a": "TE:FAULT segv\n", "top/deeper/crash-b": "TE:FAULT segv\n",
        "top/div": "TE:FAULT intdiv0\n", "top/deeper/trap": "TE:FAULT int3\n",
        "other/hang": "TE:HANG\n", "other/evil\r\nclean.txt:  \tOK": "TE:SAY EICAR-Test-File\n",
        "other/back\\slash": "x",
    }
    for i in range(30):
        files["many/f%02d" % i] = "f%d" % i
    for rel, content in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content)
    return files


def snapshot(root):
    """Every path, mode and content of a tree: the corpus must not change."""
    state = []
    for folder, dirs, names in os.walk(root):
        for name in sorted(dirs + names):
            path = os.path.join(folder, name)
            info = os.lstat(path)
            content = b""
            if os.path.isfile(path) and not os.path.islink(path):
                content = pathlib.Path(path).read_bytes()
            state.append((path, info.st_mode, hashlib.sha256(content).hexdigest()))
    return sorted(state)


def read_only(root):
    for folder, _, names in os.walk(root):
        for name in names:
            os.chmod(os.path.join(folder, name), 0o444)
        os.chmod(folder, 0o555)


def run(harness, corpus, out, *extra, env=None, check=True):
    command = [sys.executable, str(RUNNER), "run", str(corpus), str(out), "--harness",
               str(harness), "--reader", READER, "--quiet", *extra]
    done = subprocess.run(command, capture_output=True, text=True, env=env or CHILD_ENV)
    if check:
        assert done.returncode in (0, 1), done.stderr
    return done


def results(out):
    """path -> its record in results.jsonl (the last one of a path)."""
    lines = (pathlib.Path(out) / "results.jsonl").read_text().splitlines()
    return {record["path"]: record for record in map(json.loads, lines)}


def outcomes(out):
    """path -> what became of it, without what differs from run to run."""
    return {path: (record["outcome"], record.get("verdict"), record.get("group"))
            for path, record in results(out).items()}


@pytest.fixture(scope="module")
def planted(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("planted")
    corpus = tmp / "corpus"
    files = plant(corpus)
    read_only(corpus)
    harness = install(tmp, ENGINE)
    return tmp, corpus, files, harness


@pytest.fixture(scope="module")
def plain_run(planted):
    tmp, corpus, _, harness = planted
    before = snapshot(corpus)
    out = tmp / "plain"
    done = run(harness, corpus, out, "--timeout", "3", "-j", "2", "--batch", "12")
    assert snapshot(corpus) == before, "the corpus changed"
    return out, done


def test_every_file_has_its_outcome(planted, plain_run):
    _, _, files, _ = planted
    out, done = plain_run
    assert done.returncode == 1, "crashes and hangs found"
    found = outcomes(out)
    assert set(found) == set(files)
    for rel in files:
        kind = found[rel][0]
        if "crash" in rel or rel.endswith(("div", "trap")):
            assert kind == "crash", rel
        elif rel.endswith("hang"):
            assert kind == "hang", rel
        else:
            assert kind == "verdict", rel
    assert found["other/evil\r\nclean.txt:  \tOK"][1] == "EICAR-Test-File"
    assert found["many/f07"][1] == "OK"


def test_crashes_are_grouped_by_where_they_happen(plain_run):
    out, _ = plain_run
    summary = json.loads((out / "summary.json").read_text())
    groups = {tuple(g["files"]): g for g in summary["groups"]}
    both = groups[("top/crash-a", "top/deeper/crash-b")]
    assert both["signature"].startswith("216 | ") and "writeNowhere" in both["signature"]
    assert groups[("top/div",)]["signature"].startswith("200 | ")
    # A death by a signal groups by its crash record's frames too.
    trap = groups[("top/deeper/trap",)]["signature"]
    assert trap.startswith("signal 5 | ") and "no frames" not in trap
    assert summary["hangs"] == ["other/hang"]
    assert summary["files"] == len(outcomes(out))
    # About one start per unit of work, and two per crash or hang.
    assert summary["harness starts"] <= 7 + 2 * (summary["crashes"] + len(summary["hangs"]))


def test_a_reproducer_crashes_again(plain_run):
    out, _ = plain_run
    summary = json.loads((out / "summary.json").read_text())
    group = next(g for g in summary["groups"] if g["signature"].startswith("216"))
    done = subprocess.run(["sh", "-c", group["reproducer"]], capture_output=True, text=True)
    assert "Runtime error 216" in done.stdout and "status 216" in done.stdout


@pytest.mark.parametrize("path, code, end, report, fault", [
    ("top/crash-a", "216", "run-time error 216", "Runtime error 216 at 0x", "writeNowhere"),
    # A death by SIGTRAP: the record without a report.
    ("top/deeper/trap", "signal 5", "signal 5 (SIGTRAP)", None, "raiseFault"),
], ids=["report", "signal"])
def test_crash_records_carry_the_report_and_its_module_map(plain_run, path, code, end, report,
                                                           fault):
    out, _ = plain_run
    crash = results(out)[path]
    assert crash["reproduced"] is True
    if report:
        assert crash["report"].startswith(report)
        assert any(fault in (f["function"] or "") for f in crash["frames"])
    else:
        assert crash["report"] == "" and crash["frames"] == []
    assert crash["modules"].startswith("Modules:\r\n  0x")
    record = crash["record"]
    assert (record["end"], record["call"], record["file"]) == (
        end, "ScanSingleFile", os.path.basename(path))
    assert record["cause"] and record["registers"]["rip"].startswith("0x")
    # Grouped by the top three named frames of the record's faulting thread.
    [faulting] = [s["frames"] for s in record["stacks"] if s["role"] == "faulting"]
    assert all(f["module"] for f in faulting)
    assert any(fault in (f["function"] or "") for f in faulting[:3])
    assert crash["signature"] == "%s | %s" % (code, " < ".join(f["function"]
                                                               for f in faulting[:3]))


def test_an_interrupted_run_resumed_equals_a_plain_run(planted, plain_run):
    tmp, corpus, _, harness = planted
    out = tmp / "interrupted"
    command = [sys.executable, str(RUNNER), "run", str(corpus), str(out), "--harness",
               str(harness), "--reader", READER, "--quiet", "--timeout", "30", "-j", "1",
               "--batch", "12"]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=CHILD_ENV)
    # The hang holds the run for 30 seconds: stop it while some is done.
    deadline = time.monotonic() + 20
    results = out / "results.jsonl"
    while time.monotonic() < deadline and (not results.exists() or
                                           len(results.read_text().splitlines()) < 10):
        time.sleep(0.05)
    process.send_signal(signal.SIGINT)
    _, error = process.communicate(timeout=30)
    assert process.returncode == 130, error
    assert b"--resume" in error
    assert not list(out.glob("work-*")), "work folders left behind"
    done = run(harness, corpus, out, "--resume", "--timeout", "3", "-j", "2", "--batch", "12")
    assert done.returncode == 1
    assert outcomes(out) == outcomes(plain_run[0])


def test_shards_merged_equal_a_plain_run(planted, plain_run):
    tmp, corpus, _, harness = planted
    shards = []
    for index in range(3):
        out = tmp / ("shard-%d" % index)
        env = dict(CHILD_ENV)
        if index == 2:
            # A Kubernetes Indexed Job gives the index; the count is given.
            env["JOB_COMPLETION_INDEX"] = "2"
            run(harness, corpus, out, "--timeout", "3", "--batch", "12", "--shards", "3", env=env)
        else:
            env.update({"SLURM_ARRAY_TASK_ID": str(index), "SLURM_ARRAY_TASK_COUNT": "3"})
            run(harness, corpus, out, "--timeout", "3", "--batch", "12", env=env)
        shards.append(str(out))
    merged = tmp / "merged"
    done = subprocess.run([sys.executable, str(RUNNER), "merge", str(merged), *shards],
                          capture_output=True, text=True, env=CHILD_ENV)
    assert done.returncode == 1, done.stderr
    assert outcomes(merged) == outcomes(plain_run[0])
    plain = json.loads((plain_run[0] / "summary.json").read_text())
    joined = json.loads((merged / "summary.json").read_text())
    assert [(g["group"], g["files"]) for g in joined["groups"]] == \
        [(g["group"], g["files"]) for g in plain["groups"]]


@pytest.mark.parametrize("variable", ["SCANHARNESS_REFERENCE_ENGINE", "SCANHARNESS_CLAMAV_ENGINE"])
def test_real_engines_read_each_file_by_its_own_name_through_links(tmp_path, variable):
    engine = os.environ.get(variable)
    if not engine:
        pytest.skip("%s is not given" % variable)
    harness = install(tmp_path, engine)
    if variable == "SCANHARNESS_CLAMAV_ENGINE":
        shutil.copytree(pathlib.Path(engine).parent / "clamav-db", harness.parent / "clamav-db")
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    eicar = r"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
    for i in range(7):
        (corpus / ("clean-%d" % i)).write_text("nothing %d" % i)
        (corpus / ("eicar-%d.com" % i)).write_text(eicar)
    in_place = run(harness, corpus, tmp_path / "whole", "--batch", "100")
    linked = run(harness, corpus, tmp_path / "batched", "--batch", "3")
    assert in_place.returncode == 0 and linked.returncode == 0
    assert outcomes(tmp_path / "whole") == outcomes(tmp_path / "batched")
    found = outcomes(tmp_path / "batched")
    assert all("EICAR" in found["eicar-%d.com" % i][1] for i in range(7)), found
    assert all("EICAR" not in (found["clean-%d" % i][1] or "") for i in range(7)), found
