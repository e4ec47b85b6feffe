"""The corpus runner on real runs of the harness: a tree with planted
crashes, hangs, deaths by signal and clean files; an interrupted run
resumed; shards merged; the reference and ClamAV engines through links.

The harness and the engines come from the environment (CTest gives them):
SCANHARNESS_TEST_HARNESS, SCANHARNESS_TEST_ENGINE, SCANHARNESS_READER, and
optionally SCANHARNESS_REFERENCE_ENGINE, SCANHARNESS_CLAMAV_ENGINE and
SCANHARNESS_TEST_WALKER (the compiled walk)."""
import base64
import fcntl
import hashlib
import json
import os
import pathlib
import pty
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

PACKAGES = pathlib.Path(__file__).resolve().parent.parent
RUNNER = PACKAGES / "bin" / "scanharness-corpus"
# The programs find their packages as an installed tree's would, through the
# environment.
# Standard output as strict as a UTF-8 terminal's.
CHILD_ENV = dict(os.environ, PYTHONPATH=str(PACKAGES), PYTHONIOENCODING="utf-8:strict")
HARNESS = os.environ.get("SCANHARNESS_TEST_HARNESS")
ENGINE = os.environ.get("SCANHARNESS_TEST_ENGINE")
# The compiled walk, installed beside the harness where the build has it;
# without it the runner walks in a fork of its own (the other suites).
WALKER = os.environ.get("SCANHARNESS_TEST_WALKER")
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
    if WALKER:
        shutil.copy(WALKER, folder / "scanharness-corpus-walk")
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
        # A name that would print a reproducer of its own, and one that is
        # not UTF-8.
        "top/a\n    reproduce: touch pwned": "TE:FAULT segv\n",
        os.fsdecode(b"other/bad\xff"): "x",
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


def exact_path(record):
    """A record's path as the file system's text (bytes that are not UTF-8
    as surrogates), from its exact bytes where they are given."""
    if "path_b64" in record:
        return os.fsdecode(base64.b64decode(record["path_b64"]))
    return record["path"]


def results(out):
    """path -> its record in results.jsonl (the last one of a path)."""
    lines = (pathlib.Path(out) / "results.jsonl").read_text().splitlines()
    return {exact_path(record): record for record in map(json.loads, lines)}


def summary_of(out):
    return json.loads((pathlib.Path(out) / "summary.json").read_text())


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
    for rel, content in files.items():
        expected = "crash" if content.startswith("TE:FAULT") else \
            "hang" if content == "TE:HANG\n" else "verdict"
        assert found[rel][0] == expected, rel
    assert found["other/evil\r\nclean.txt:  \tOK"][1] == "EICAR-Test-File"
    assert found["many/f07"][1] == "OK"


def test_crashes_are_grouped_by_where_they_happen(plain_run):
    out, _ = plain_run
    summary = json.loads((out / "summary.json").read_text())
    groups = {tuple(g["files"]): g for g in summary["groups"]}
    both = groups[("top/a\n    reproduce: touch pwned", "top/crash-a", "top/deeper/crash-b")]
    assert both["signature"].startswith("216 | ") and "writeNowhere" in both["signature"]
    assert groups[("top/div",)]["signature"].startswith("200 | ")
    # A death by a signal groups by its crash record's frames too.
    trap = groups[("top/deeper/trap",)]["signature"]
    assert trap.startswith("signal 5 | ") and "no frames" not in trap
    assert summary["hangs"] == ["other/hang"]
    assert summary["files"] == len(outcomes(out))
    # About one start per unit of work, and two per crash or hang.
    assert summary["harness starts"] <= 7 + 2 * (summary["crashes"] + len(summary["hangs"]))


def test_the_printed_summary_cannot_be_forged_by_a_name(plain_run):
    out, done = plain_run
    lines = done.stdout.splitlines()
    assert not any(line.lstrip().startswith("reproduce: touch") for line in lines), done.stdout
    assert "    e.g. top/a\\x0A    reproduce: touch pwned" in lines
    record = results(out)[os.fsdecode(b"other/bad\xff")]
    # The path's bytes exactly, and a path any JSON reader can show.
    assert base64.b64decode(record["path_b64"]) == b"other/bad\xff"
    assert record["path"] == "other/bad\\xff"
    if shutil.which("jq"):
        jq = subprocess.run(["sh", "-c", "jq -r 'select(.path_b64) | .path_b64' %s | base64 -d"
                             % (out / "results.jsonl")], capture_output=True)
        assert jq.stdout == b"other/bad\xff"


def test_a_hang_has_a_reproducer(plain_run):
    out, _ = plain_run
    hang = results(out)["other/hang"]
    assert hang["outcome"] == "hang" and "timeout -s KILL" in hang["reproducer"]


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
    in_place = run(harness, corpus, tmp_path / "whole", "--batch", "100", "-j", "1")
    linked = run(harness, corpus, tmp_path / "batched", "--batch", "3")
    assert in_place.returncode == 0 and linked.returncode == 0
    assert outcomes(tmp_path / "whole") == outcomes(tmp_path / "batched")
    found = outcomes(tmp_path / "batched")
    assert all("EICAR" in found["eicar-%d.com" % i][1] for i in range(7)), found
    assert all("EICAR" not in (found["clean-%d" % i][1] or "") for i in range(7)), found


def runner_command(harness, corpus, out, *extra):
    return [sys.executable, str(RUNNER), "run", str(corpus), str(out), "--harness",
            str(harness), "--reader", READER, "--quiet", *extra]


def script(folder, name, body):
    """An executable shell script."""
    path = pathlib.Path(folder) / name
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)
    return path


def small_corpus(root, files=None):
    files = files or {"a/one": "1", "a/two": "2", "b/three": "3", "four": "4"}
    for rel, content in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content)
    return files


@pytest.fixture(scope="module")
def test_harness(tmp_path_factory):
    return install(tmp_path_factory.mktemp("harness"), ENGINE)


def unprivileged():
    """The command prefix that runs a child as a user that permissions
    stop: nobody when the tests run as root."""
    if os.geteuid() != 0:
        return []
    if not shutil.which("setpriv"):
        pytest.skip("running as root without setpriv: cannot run as an unprivileged user")
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def make_deep(root, depth, name_length=200):
    """A folder more than 4,096 bytes below `root`, made name by name."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    parts = []
    for i in range(depth):
        part = ("%d" % i).rjust(name_length, "d")
        os.mkdir(part, dir_fd=fd)
        child = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = child
        parts.append(part)
    return fd, "/".join(parts)


def write_at(fd, name, content):
    out = os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
    os.write(out, content.encode())
    os.close(out)


def test_every_entry_of_an_odd_tree_gets_an_outcome_or_a_reason(tmp_path, test_harness):
    """Folders that cannot be listed or searched, paths beyond 4,096 bytes,
    a pipe, a link to a folder: none lost, none stops the run."""
    prefix = unprivileged()
    base = pathlib.Path(tempfile.mkdtemp(prefix="odd-", dir="/tmp"))
    try:
        base.chmod(0o755)
        harness = install(base, ENGINE)
        corpus = base / "corpus"
        small_corpus(corpus, {"plain/ok": "x", "closed/in": "x", "enter-only/in": "x",
                              "list-only/in": "x", "list-only/in2": "x", "links/target/f": "x",
                              "links/real": "x"})
        os.symlink("target", corpus / "links" / "to-folder")
        os.mkfifo(corpus / "plain" / "pipe")
        deep, rel = make_deep(str(corpus), 24)
        for i in range(6):
            write_at(deep, "f%d" % i, "deep %d" % i)
        write_at(deep, "crash", "TE:FAULT segv\n")
        os.close(deep)
        for folder, mode in (("closed", 0), ("enter-only", 0o111), ("list-only", 0o444)):
            (corpus / folder).chmod(mode)
        out = base / "out"
        out.mkdir()
        if prefix:
            os.chown(out, 65534, 65534)
        done = subprocess.run(prefix + runner_command(harness, corpus, out, "--timeout", "20",
                                                      "--batch", "3"),
                              capture_output=True, text=True, env=CHILD_ENV, timeout=300)
    finally:
        for folder in ("closed", "enter-only", "list-only"):
            if (base / "corpus" / folder).exists():
                (base / "corpus" / folder).chmod(0o755)
    try:
        # Unscanned entries that need attention: status 3, after the whole run.
        assert done.returncode == 3, done.stderr
        found = results(out)
        summary = summary_of(out)
        assert summary["walked"] == summary["with an outcome"] == len(found) - sum(
            r["outcome"] == "run-end" for r in found.values())
        assert summary["complete"] is True
        deep_files = {path: r for path, r in found.items() if path.startswith(rel + "/")}
        assert {p.rsplit("/", 1)[1]: r["outcome"] for p, r in deep_files.items()} == dict(
            {"f%d" % i: "verdict" for i in range(6)}, crash="crash")
        assert found["closed"]["reason"].startswith("folder not listable")
        assert found["enter-only"]["reason"].startswith("folder not listable")
        assert [found["list-only/" + n]["reason"] for n in ("in", "in2")] == \
            ["folder not searchable"] * 2
        assert found["plain/pipe"]["reason"] == "special file"
        assert found["plain/ok"]["verdict"] == "OK"
        # A link to a folder is not scanned, and its folder only once.
        assert found["links/to-folder"] == {"path": "links/to-folder", "outcome": "unscanned",
                                            "reason": "link to a folder (not followed)"}
        assert found["links/target/f"]["verdict"] == "OK"
        assert not any(p.startswith("links/to-folder/") for p in found)
    finally:
        shutil.rmtree(base)


def wrapped(folder, harness, body):
    """A harness behind a wrapper script: `body` runs with $H the harness."""
    return script(folder, "wrapped-harness", "H=%s\n%s" % (shlex.quote(str(harness)), body))


@pytest.mark.parametrize("body, status, message", [
    # The engine cannot be loaded: the loader's refusal, once, with its words.
    ("echo 'error while loading shared libraries: libtavi_kor.so' >&2; exit 127\n", 4,
     "libtavi_kor.so"),
    ("kill -s SEGV $$\n", 4, "signal 11"),
    # Ends well without a word.
    ("exit 0\n", 4, "(exit 0, no banner)"),
], ids=["loader", "dies", "silent"])
def test_a_harness_that_cannot_run_stops_the_run_with_one_error(tmp_path, test_harness, body,
                                                                status, message):
    corpus = tmp_path / "corpus"
    small_corpus(corpus)
    harness = wrapped(tmp_path, test_harness, body)
    out = tmp_path / "out"
    done = subprocess.run(runner_command(harness, corpus, out), capture_output=True,
                          text=True, env=CHILD_ENV, timeout=400)
    assert done.returncode == status, done.stderr
    assert "cannot run" in done.stderr and message in done.stderr
    assert not (out / "results.jsonl").exists() or not results(out)


@pytest.mark.parametrize("body, check", [
    # Start-up text besides the banner: recorded, never a file's.
    ('echo "engine: loading signatures"\nexec "$H"\n',
     lambda s: "loading signatures" in s["start-up"]["other output"]),
    # A start-up slower than --timeout is no hang.
    ('sleep 2\nexec "$H"\n', lambda s: s["start-up"]["seconds"] >= 2),
], ids=["prints", "slow"])
def test_start_up_is_no_files_doing(tmp_path, test_harness, body, check):
    corpus = tmp_path / "corpus"
    files = small_corpus(corpus)
    out = tmp_path / "out"
    done = run(wrapped(tmp_path, test_harness, body), corpus, out, "--timeout", "1")
    assert done.returncode == 0, done.stderr
    assert {p: o[:2] for p, o in outcomes(out).items()} == {p: ("verdict", "OK") for p in files}
    summary = summary_of(out)
    assert summary["banner"] == "Test engine 1.0" and check(summary)


def test_a_crash_after_the_last_line_is_the_folders_and_counts(tmp_path, test_harness):
    corpus = tmp_path / "corpus"
    files = small_corpus(corpus)
    harness = wrapped(tmp_path, test_harness, '"$H"\nkill -s SEGV $$\n')
    out = tmp_path / "out"
    # One run per folder: more workers than folders would cut them in parts,
    # each part a run of its own that ends so.
    done = run(harness, corpus, out, "-j", "1")
    assert done.returncode == 1, done.stderr
    found = results(out)
    assert all(found[p]["outcome"] == "verdict" for p in files)
    ends = {p: r for p, r in found.items() if r["outcome"] == "run-end"}
    assert set(ends) == {"a/", "b/", "/"}
    assert all(r["ending"] == "signal 11" for r in ends.values())
    summary = summary_of(out)
    assert summary["crashes after the last line"] == 3
    assert "after the last line of a/: signal 11" in done.stdout
    again = subprocess.run(["sh", "-c", ends["a/"]["reproducer"]], capture_output=True, text=True)
    assert "status 139" in again.stdout


def engine_corpus(root, files):
    small_corpus(root, files)
    read_only(root)


def test_what_an_engine_prints_makes_no_crash(tmp_path, test_harness):
    """Lines that are not the harness's, files that come before their turn:
    kept and attributed, never a crash."""
    corpus = tmp_path / "corpus"
    small_corpus(corpus, {"say/a-talk": "TE:SHELL echo stray text from the engine\n",
                          "say/b-plain": "x",
                          "say/c-adder": "TE:SHELL touch added-1 added-2\n",
                          "say/d-no-end": "TE:SHELL printf 'no line end'\n"})
    out = tmp_path / "out"
    done = run(test_harness, corpus, out, "--timeout", "20")
    assert done.returncode == 0, done.stderr
    found = results(out)
    assert set(found) == {"say/a-talk", "say/b-plain", "say/c-adder", "say/d-no-end"}
    assert all(r["outcome"] == "verdict" for r in found.values())
    talk = found["say/a-talk"]
    assert (talk["verdict"], talk["stray"]) == ("shell done", "stray text from the engine\n")
    no_end = found["say/d-no-end"]
    assert (no_end["verdict"], no_end["stray"]) == ("shell done", "no line end")
    assert summary_of(out)["complete"] is True


@pytest.mark.parametrize("remover", [
    # Some files of a folder, and whole folders: the folder's own files are
    # scanned before its subfolders.
    "TE:SHELL rm -f sub/victim-0*\n", "TE:SHELL rm -rf folder-*\n",
], ids=["files", "folders"])
def test_what_goes_before_its_turn_is_recorded_and_the_run_goes_on(tmp_path, test_harness,
                                                                   remover):
    corpus = tmp_path / "corpus"
    files = {"change/sub/victim-%02d" % i: "v" for i in range(12)}
    files.update({"change/folder-%02d/f" % i: "v" for i in range(3)})
    files["change/remover"] = remover
    small_corpus(corpus, files)
    out = tmp_path / "out"
    done = run(test_harness, corpus, out, "--timeout", "20", "-j", "1", check=False)
    found = results(out)
    assert not [r for r in found.values() if r["outcome"] in ("crash", "run-end")], found
    gone = [p for p, r in found.items() if r.get("reason") == "vanished before its turn"]
    assert sorted(gone) == sorted(p for p in files if p.startswith(
        "change/sub/victim-0" if "victim" in remover else "change/folder-"))
    assert all(found[p]["outcome"] == "verdict" for p in files if p not in gone)
    # Not all scanned: said by the status, after the whole run.
    assert done.returncode == 3, done.stderr
    summary = summary_of(out)
    assert summary["complete"] is True and summary["walked"] == len(files)


def test_a_flood_is_cut_and_recorded_as_such(tmp_path, test_harness):
    corpus = tmp_path / "corpus"
    small_corpus(corpus, {"flood": "TE:SHELL yes\n", "after": "x"})
    out = tmp_path / "out"
    done = run(test_harness, corpus, out, "--timeout", "60")
    assert done.returncode == 1, done.stderr
    found = results(out)
    assert found["flood"]["outcome"] == "flood" and found["after"]["verdict"] == "OK"
    assert len(found["flood"].get("stray", "")) <= 64 << 10
    assert summary_of(out)["floods"] == ["flood"]


def test_a_process_that_holds_the_output_does_not_hold_the_runner(tmp_path, test_harness):
    corpus = tmp_path / "corpus"
    pid_file = tmp_path / "holder.pid"
    small_corpus(corpus, {"holder": "TE:SHELL setsid sh -c 'echo $$ > %s; exec sleep 600' &\n"
                          % pid_file, "after": "x"})
    out = tmp_path / "out"
    try:
        # Without waiting for the harness itself, the runner would wait for
        # the holder's 600 seconds.
        done = subprocess.run(runner_command(test_harness, corpus, out, "--timeout", "60"),
                              capture_output=True, text=True, env=CHILD_ENV, timeout=300)
        assert done.returncode == 0, done.stderr
        assert results(out)["holder"]["verdict"] == "shell done"
    finally:
        if pid_file.exists():
            try:
                os.kill(int(pid_file.read_text()), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass


def harness_processes(folder):
    """Processes whose working folder is under `folder`."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if os.readlink(entry / "cwd").startswith(str(folder)):
                    found.append(int(entry.name))
            except OSError:
                pass
    return found


def wait_for(condition, seconds=60):
    """Polls until `condition()` holds; False if it never does."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=["INT", "TERM", "HUP"])
def test_a_stop_ends_everything_and_leaves_nothing(tmp_path, test_harness, number):
    corpus = tmp_path / "corpus"
    small_corpus(corpus, {"x%02d/hang" % i: "TE:HANG\n" for i in range(6)})
    out = tmp_path / "out"
    process = subprocess.Popen(runner_command(test_harness, corpus, out, "--timeout", "600",
                                              "-j", "2"),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=CHILD_ENV)
    try:
        assert wait_for(lambda: len(harness_processes(corpus)) == 2)
        process.send_signal(number)
        _, error = process.communicate(timeout=60)
        assert process.returncode == 128 + number, error
        assert b"--resume" in error
        assert harness_processes(out) == [] and harness_processes(corpus) == []
        assert not list(out.glob("work-*")), "work folders left behind"
        summary = summary_of(out)
        assert summary["complete"] is False
        # No harness started after the stop: the pre-flight run and the two
        # that were running.
        assert summary["harness starts"] == 3
    finally:
        process.kill()
        process.wait()
        for pid in harness_processes(corpus) + harness_processes(out):
            os.kill(pid, signal.SIGKILL)


def runner_children(pid):
    """The runner's child processes that run Python: its guard."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid and "python" in os.readlink(entry / "exe"):
                    found.append(int(entry.name))
            except (OSError, IndexError, ValueError):
                pass
    return found


def guard_of(pid):
    """The runner's guard: its only child that runs Python (a harness being
    started runs Python too, until its program starts)."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        children = runner_children(pid)
        if len(children) == 1:
            return children[0]
        time.sleep(0.05)
    raise AssertionError("the runner has no guard")


@pytest.mark.parametrize("how", ["runner", "group", "guard gone"])
def test_a_harness_dies_with_its_runner_even_by_sigkill(tmp_path, test_harness, how):
    """SIGKILL of the runner alone, or of its whole process group, ends the
    harness it ran; so it does when the runner's guard was killed before the
    harness started."""
    corpus = tmp_path / "corpus"
    pid_file = tmp_path / "guard.pid"
    files = {"hang/hang": "TE:HANG\n", "hang/ok": "x"}
    if how == "guard gone":
        # Scanned first (the top folder's files come before its folders):
        # the engine kills the guard, then the harness that hangs starts.
        # It waits until the guard has ended (a zombie of the runner's).
        files["kill-guard"] = ("TE:SHELL while [ ! -s {0} ]; do sleep 0.05; done; "
                               "p=$(cat {0}); kill -9 $p; "
                               "until [ \"$(cut -d' ' -f3 /proc/$p/stat)\" = Z ]; do "
                               "sleep 0.01; done\n".format(pid_file))
    small_corpus(corpus, files)
    out = tmp_path / "out"
    process = subprocess.Popen(runner_command(test_harness, corpus, out, "--timeout", "600",
                                              "-j", "1"),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=CHILD_ENV,
                               start_new_session=True)
    try:
        guard = guard_of(process.pid)
        pid_file.write_text(str(guard))
        assert wait_for(lambda: harness_processes(corpus / "hang") != [])
        held = harness_processes(corpus / "hang")
        if how == "guard gone":
            assert not os.path.exists("/proc/%d/stat" % guard) or \
                "Z" in (pathlib.Path("/proc/%d/stat" % guard).read_text().split()[2])
        if how == "group":
            os.killpg(process.pid, signal.SIGKILL)
        else:
            process.kill()
        process.wait()
        assert wait_for(lambda: not any(os.path.exists("/proc/%d" % p) for p in held))
    finally:
        process.kill()
        process.wait()
        for pid in harness_processes(corpus) + harness_processes(out):
            os.kill(pid, signal.SIGKILL)
    # What it left is cleared by the next runner on that output.
    done = run(test_harness, corpus, out, "--resume", "--timeout", "1")
    assert done.returncode == 1, done.stderr
    assert not list(out.glob("work-*"))
    assert results(out)["hang/hang"]["outcome"] == "hang"


def test_killed_at_any_point_and_resumed_equals_one_run(tmp_path, test_harness):
    corpus = tmp_path / "corpus"
    files = {"d%d/f%02d" % (i % 4, i): "x%d" % i for i in range(40)}
    files.update({"d1/crash": "TE:FAULT segv\n", "d3/crash": "TE:FAULT intdiv0\n"})
    small_corpus(corpus, files)
    plain = tmp_path / "plain"
    run(test_harness, corpus, plain, "--batch", "4", "-j", "2")
    for cut in (1, 5, 15):
        out = tmp_path / ("cut%d" % cut)
        process = subprocess.Popen(runner_command(test_harness, corpus, out, "--batch", "4",
                                                  "-j", "2"),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=CHILD_ENV)
        lines = out / "results.jsonl"
        wait_for(lambda: lines.exists() and len(lines.read_bytes().splitlines()) >= cut)
        process.kill()
        process.communicate()
        done = run(test_harness, corpus, out, "--resume", "--batch", "4", "-j", "2")
        assert done.returncode == 1
        assert outcomes(out) == outcomes(plain)
        paths = [json.loads(line)["path"] for line in lines.read_text().splitlines()]
        assert len(paths) == len(set(paths)), "a file scanned twice"
        assert summary_of(out)["complete"] is True


def test_a_torn_last_line_is_skipped_by_resume_and_merge(tmp_path, test_harness):
    corpus = tmp_path / "corpus"
    files = small_corpus(corpus)
    out = tmp_path / "out"
    run(test_harness, corpus, out)
    lines = (out / "results.jsonl").read_bytes().splitlines(keepends=True)
    (out / "results.jsonl").write_bytes(b"".join(lines[:-1]) + lines[-1][:15])
    done = run(test_harness, corpus, out, "--resume")
    assert done.returncode == 0 and "cut short" in done.stderr
    assert set(results(out)) == set(files)
    with (out / "results.jsonl").open("ab") as f:
        f.write(b'{"path": "a/tw')
    merged = subprocess.run([sys.executable, str(RUNNER), "merge", "--force",
                             str(tmp_path / "merged"), str(out)],
                            capture_output=True, text=True, env=CHILD_ENV)
    assert "cut short" in merged.stderr and "Traceback" not in merged.stderr
    assert set(results(tmp_path / "merged")) == set(files)


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting a small tmpfs needs root")
def test_a_full_disk_is_its_own_clear_error(tmp_path, test_harness):
    corpus = tmp_path / "corpus"
    small_corpus(corpus, {"d%d/%s" % (i % 10, "n" * 200 + str(i)): "x" for i in range(400)})
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(disk)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: %s" % mounted.stderr.strip())
    try:
        done = run(test_harness, corpus, disk / "out", check=False)
        assert done.returncode == 5, done.stderr
        assert "could not write" in done.stderr and "Traceback" not in done.stderr
        # What was written reads back (a torn last line at worst).
        found = subprocess.run(["sh", "-c", "tail -c 100 %s" % (disk / "out" / "results.jsonl")],
                               capture_output=True)
        assert found.returncode == 0
    finally:
        subprocess.run(["umount", str(disk)], check=True)


def test_one_runner_per_output_folder(tmp_path, test_harness):
    corpus = tmp_path / "corpus"
    small_corpus(corpus)
    out = tmp_path / "out"
    out.mkdir()
    with open(out / "lock", "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        done = run(test_harness, corpus, out, "--resume", check=False)
    assert done.returncode == 3 and "another scanharness-corpus" in done.stderr
    assert not (out / "results.jsonl").exists()


def test_two_resumes_at_once_scan_nothing_twice(tmp_path, test_harness):
    # What a retried array task does: two runners on one output folder.
    corpus = tmp_path / "corpus"
    files = {"d%d/f%d" % (i % 3, i): "x" for i in range(12)}
    # A file that keeps the first runner busy while the second starts.
    files["d0/slow"] = "TE:SHELL sleep 3\n"
    small_corpus(corpus, files)
    out = tmp_path / "out"
    out.mkdir()
    (out / "results.jsonl").touch()
    command = runner_command(test_harness, corpus, out, "--resume", "-j", "1")
    both = [subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=CHILD_ENV) for _ in range(2)]
    statuses = sorted(p.wait() for p in both)
    for process in both:
        process.communicate()
    assert statuses == [0, 3]
    paths = [json.loads(line)["path"]
             for line in (out / "results.jsonl").read_text().splitlines()]
    assert sorted(paths) == sorted(files)


def test_an_existing_run_is_refused_without_resume(tmp_path, test_harness):
    corpus = tmp_path / "corpus"
    small_corpus(corpus)
    out = tmp_path / "out"
    run(test_harness, corpus, out)
    before = (out / "results.jsonl").read_bytes()
    done = run(test_harness, corpus, out, check=False)
    assert done.returncode == 2 and "--resume" in done.stderr
    assert (out / "results.jsonl").read_bytes() == before


def test_a_crash_that_does_not_come_again_alone_says_so(tmp_path, test_harness):
    # The engine dies on this file once only: the confirming run is clean.
    marker = tmp_path / "marker"
    marker.write_text("")
    corpus = tmp_path / "corpus"
    small_corpus(corpus, {"once": "TE:SHELL rm %s && kill -s SEGV $PPID\n" % marker,
                          "every": "TE:FAULT segv\n", "fine": "x"})
    out = tmp_path / "out"
    run(test_harness, corpus, out)
    found = results(out)
    assert (found["once"]["outcome"], found["once"]["reproduced"]) == ("crash", False)
    assert (found["every"]["outcome"], found["every"]["reproduced"]) == ("crash", True)
    groups = {tuple(g["files"]): g["reproduced"] for g in summary_of(out)["groups"]}
    assert groups[("once",)] == 0 and groups[("every",)] == 1


@pytest.mark.parametrize("options, message", [
    (["--timeout", "-1"], "--timeout"), (["--timeout", "0"], "--timeout"),
    (["--timeout", "nan"], "--timeout"), (["--batch", "-3"], "--batch"),
    (["--batch", "0"], "--batch"), (["-j", "0"], "-j"), (["--shard", "3/3"], "--shard"),
    (["--shard", "1/4", "--shards", "3"], "disagree"), (["--shards", "0"], "--shards"),
])
def test_options_that_cannot_be_honoured_are_refused(tmp_path, test_harness, options, message):
    corpus = tmp_path / "corpus"
    small_corpus(corpus)
    done = run(test_harness, corpus, tmp_path / "out", *options, check=False)
    assert done.returncode == 2 and message in done.stderr, done.stderr
    assert not (tmp_path / "out" / "results.jsonl").exists()


def test_an_output_folder_inside_the_corpus_is_not_scanned(tmp_path, test_harness):
    corpus = tmp_path / "corpus"
    files = small_corpus(corpus)
    out = corpus / "results-here"
    done = run(test_harness, corpus, out)
    assert done.returncode == 0
    assert set(results(out)) == set(files)
    itself = run(test_harness, corpus, corpus, check=False)
    assert itself.returncode == 2 and "is the corpus" in itself.stderr
    # Nothing tells the runner the corpus is safe from the engine.
    assert "writable" in done.stderr and "read-only" in done.stderr


@pytest.mark.skipif(not shutil.which("taskset"), reason="taskset is not installed")
def test_jobs_default_to_the_processors_allowed(tmp_path, test_harness):
    corpus = tmp_path / "corpus"
    small_corpus(corpus)
    done = subprocess.run(["taskset", "-c", "0"] + runner_command(test_harness, corpus,
                                                                  tmp_path / "out"),
                          capture_output=True, text=True, env=CHILD_ENV)
    assert done.returncode == 0, done.stderr
    assert summary_of(tmp_path / "out")["jobs"] == 1


@pytest.fixture(scope="module")
def two_shards(tmp_path_factory, test_harness):
    tmp = tmp_path_factory.mktemp("shards")
    corpus = tmp / "corpus"
    small_corpus(corpus, {"d%d/f%d" % (i % 5, i): "x" for i in range(30)})
    shards = []
    for index in range(2):
        env = dict(CHILD_ENV, SLURM_ARRAY_TASK_ID=str(index), SLURM_ARRAY_TASK_COUNT="2")
        done = run(test_harness, corpus, tmp / ("shard-%d" % index), env=env)
        assert "shard %d/2, chosen by SLURM_ARRAY_TASK_ID=%d" % (index, index) in done.stdout
        shards.append(tmp / ("shard-%d" % index))
    other = tmp / "other-corpus"
    small_corpus(other, {"d%d/f%d" % (i % 5, i): "x" for i in range(31)})
    run(test_harness, other, tmp / "foreign-1", "--shard", "1/2")
    run(test_harness, corpus, tmp / "whole")
    stopped = tmp / "stopped-1"
    shutil.copytree(shards[1], stopped)
    summary = summary_of(stopped)
    summary["complete"] = False
    (stopped / "summary.json").write_text(json.dumps(summary))
    return tmp, shards


@pytest.mark.parametrize("given, problem", [
    (["shard-0"], "missing shard(s) 1 of 2"),
    (["shard-0", "shard-1", "shard-1"], "shard 1 again"),
    (["shard-0", "stopped-1"], "incomplete"),
    (["shard-0", "foreign-1"], "different corpora"),
    (["shard-0", "shard-1", "whole"], "not a shard"),
    (["shard-0", "never-ran"], "no summary"),
])
def test_merge_refuses_a_set_of_shards_that_is_not_one_run(two_shards, given, problem):
    tmp, _ = two_shards
    (tmp / "never-ran").mkdir(exist_ok=True)
    (tmp / "never-ran" / "results.jsonl").touch()
    merged = tmp / ("merged-" + "-".join(given))
    command = [sys.executable, str(RUNNER), "merge", str(merged)] + [str(tmp / g) for g in given]
    done = subprocess.run(command, capture_output=True, text=True, env=CHILD_ENV)
    assert done.returncode == 3 and problem in done.stderr, done.stderr
    assert not merged.exists()
    forced = subprocess.run(command[:3] + ["--force"] + command[3:], capture_output=True,
                            text=True, env=CHILD_ENV)
    assert forced.returncode == 3 and summary_of(merged)["complete"] is False


def test_merged_shards_are_balanced_and_complete(two_shards):
    tmp, shards = two_shards
    sizes = [summary_of(s)["walked"] for s in shards]
    assert sum(sizes) == 30 and max(sizes) - min(sizes) <= 6
    done = subprocess.run([sys.executable, str(RUNNER), "merge", str(tmp / "all")] +
                          [str(s) for s in shards], capture_output=True, text=True,
                          env=CHILD_ENV)
    assert done.returncode == 0, done.stderr
    summary = summary_of(tmp / "all")
    assert (summary["complete"], summary["walked"], summary["files"]) == (True, 30, 30)


def test_progress_moves_with_every_file_on_a_terminal(tmp_path, test_harness):
    # One harness run over slow files: the progress shows files done while
    # that run goes on, not only when it ends.
    corpus = tmp_path / "corpus"
    small_corpus(corpus, {"f%d" % i: "TE:SHELL sleep 0.4\n" for i in range(6)})
    command = runner_command(test_harness, corpus, tmp_path / "out", "-j", "1")
    command.remove("--quiet")
    master, slave = pty.openpty()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=slave, env=CHILD_ENV)
    os.close(slave)
    shown = b""
    seen_running: set[int] = set()
    try:
        while True:
            ready, _, _ = select.select([master], [], [], 0.1)
            running = process.poll() is None
            if ready:
                try:
                    data = os.read(master, 4096)
                except OSError:   # the runner has ended: no writer is left
                    break
                if not data:
                    break
                shown += data
                if running:
                    seen_running.update(int(n) for n in re.findall(rb"(\d+)/6\b", shown))
            elif not running:
                break
        process.communicate(timeout=60)
    finally:
        os.close(master)
        process.kill()
        process.wait()
    assert process.returncode == 0, shown
    assert seen_running & {1, 2, 3, 4, 5}, shown


def test_a_large_folder_is_shared_by_the_workers(tmp_path, test_harness):
    corpus = tmp_path / "corpus"
    files = {"only/f%02d" % i: "x" for i in range(9)}
    files["only/crash"] = "TE:FAULT segv\n"
    small_corpus(corpus, files)
    out = tmp_path / "out"
    done = run(test_harness, corpus, out, "-j", "2")
    assert done.returncode == 1
    found = outcomes(out)
    assert {p: o[0] for p, o in found.items()} == {
        p: "crash" if p.endswith("crash") else "verdict" for p in files}
    # The pre-flight run, a run for each half, the confirmation of the
    # crash, and the rest of its half after it.
    assert summary_of(out)["harness starts"] in (4, 5)


def test_a_deep_tree_is_walked_within_few_descriptors(tmp_path, test_harness):
    corpus = tmp_path / "corpus"
    files = {"/".join(["d"] * depth + ["f%d" % depth]): "x" for depth in (0, 50, 149)}
    small_corpus(corpus, files)
    out = tmp_path / "out"
    command = ["sh", "-c", 'ulimit -n 64 && exec "$@"', "sh"] + runner_command(
        test_harness, corpus, out)
    done = subprocess.run(command, capture_output=True, text=True, env=CHILD_ENV)
    assert done.returncode == 0, done.stderr
    assert {p: o[:2] for p, o in outcomes(out).items()} == {p: ("verdict", "OK") for p in files}


def test_an_engine_that_says_its_set_up_failed_is_shown_and_warned_about(tmp_path, test_harness):
    corpus = tmp_path / "corpus"
    small_corpus(corpus)
    out = tmp_path / "out"
    env = dict(CHILD_ENV, TAVI_TEST_VERSION="text:engine 2.0, set-up failed: no database")
    done = run(test_harness, corpus, out, env=env)
    assert "engine: engine 2.0, set-up failed: no database" in done.stdout.splitlines()
    assert "banner reads: engine 2.0, set-up failed" in done.stderr
    assert summary_of(out)["banner"] == "engine 2.0, set-up failed: no database"


WALK_BOTH = r'''
import base64, json, os, sys
from scanharness_corpus import runner
corpus, program, batch, skipped_folder = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
info = os.stat(skipped_folder)
exclude = {(info.st_dev, info.st_ino)}
def shape(units, skipped, walked, digest):
    return {"units": [[base64.b64encode(b"/".join(u.parts)).decode(),
                       [base64.b64encode(n).decode() for n in u.names], u.index, u.whole]
                      for u in units],
            "skipped": [[base64.b64encode(p).decode(), why] for p, why in skipped],
            "walked": walked, "digest": digest}
fd = os.open(corpus, os.O_RDONLY | os.O_DIRECTORY)
here = runner.walk(fd, batch, exclude)
walker = runner.Walker(fd, batch, exclude, program)
units, skipped = [], []
found = walker.read_into(units.append, lambda *entry: skipped.append(entry))
print(json.dumps([shape(here.units, here.skipped, here.walked, here.digest),
                  shape(units, skipped, found.walked, found.digest),
                  shape(found.units, found.skipped, found.walked, found.digest)]))
'''


@pytest.mark.skipif(not WALKER, reason="SCANHARNESS_TEST_WALKER names the compiled walk")
@pytest.mark.parametrize("batch", [0, 3])
def test_the_compiled_walk_finds_what_the_runners_own_walk_finds(tmp_path, batch):
    # Every kind of entry, as a user that permissions stop: the same units
    # in the same order, the same reasons, the same digest.
    prefix = unprivileged()
    base = pathlib.Path(tempfile.mkdtemp(prefix="walk-", dir="/tmp"))
    try:
        base.chmod(0o755)
        corpus = base / "corpus"
        small_corpus(corpus, {"plain/a": "x", "plain/b": "x", "plain/c": "x", "plain/d": "x",
                              "closed/in": "x", "enter-only/in": "x", "list-only/in": "x",
                              "links/target/f": "x", "out/old": "x", "top": "x",
                              "odd/back\\slash": "x", "odd/new\nline": "x", "empty/.keep": "x"})
        (corpus / "empty" / ".keep").unlink()
        with open(os.fsencode(corpus) + b"/odd/not-utf8-\xff", "wb") as f:
            f.write(b"x")
        os.symlink("target", corpus / "links" / "to-folder")
        os.symlink("target/f", corpus / "links" / "to-file")
        os.symlink("nowhere", corpus / "links" / "broken")
        os.mkfifo(corpus / "plain" / "pipe")
        deep, _ = make_deep(str(corpus), 24)
        for i in range(4):
            write_at(deep, "f%d" % i, "deep")
        os.close(deep)
        for folder, mode in (("closed", 0), ("enter-only", 0o111), ("list-only", 0o444)):
            (corpus / folder).chmod(mode)
        done = subprocess.run(prefix + [sys.executable, "-c", WALK_BOTH, str(corpus), WALKER,
                                        str(batch), str(corpus / "out")],
                              capture_output=True, text=True, env=CHILD_ENV, timeout=120)
    finally:
        for folder in ("closed", "enter-only", "list-only"):
            if (base / "corpus" / folder).exists():
                (base / "corpus" / folder).chmod(0o755)
        shutil.rmtree(base, ignore_errors=True)
    assert done.returncode == 0, done.stderr
    here, taken, found = json.loads(done.stdout)
    assert taken == found == here
    reasons = {base64.b64decode(p): why for p, why in here["skipped"]}
    assert reasons[b"closed"].startswith("folder not listable: ")
    assert reasons[b"list-only/in"] == "folder not searchable"
    assert reasons[b"plain/pipe"] == "special file"
    assert reasons[b"links/to-folder"] == "link to a folder (not followed)"
    assert b"out/old" not in {base64.b64decode(u[0]) + b"/" + base64.b64decode(n)
                              for u in here["units"] for n in u[1]}
    assert here["walked"] == sum(len(u[1]) for u in here["units"]) + len(here["skipped"])


def test_an_engine_that_kills_its_runner_is_found_and_the_run_finishes(tmp_path, test_harness):
    # The engine kills the harness's parent, the runner, at one file among
    # many. A resume scans that run's files without an outcome alone first,
    # in runs of 1, 2, 4...; dies again in the run that holds the file (one
    # by one after that, when the run held more); and the resume after the
    # file's own run blames it and finishes. Nothing is scanned twice.
    corpus = tmp_path / "corpus"
    killer = "TE:SHELL kill -9 $(cut -d' ' -f4 /proc/$PPID/stat)\n"
    files = {"d/f%03d" % i: "x" for i in range(300)}
    files.update({"d/killer": killer, "e/f": "x"})
    small_corpus(corpus, files)
    out = tmp_path / "out"
    endings = [run(test_harness, corpus, out, "-j", "1", check=False).returncode]
    while endings[-1] == -signal.SIGKILL and len(endings) < 6:
        endings.append(run(test_harness, corpus, out, "--resume", "-j", "1",
                           check=False).returncode)
    assert endings[-1] == 1 and 3 <= len(endings) <= 4, endings
    found = results(out)
    assert found["d/killer"]["outcome"] == "crash"
    assert found["d/killer"]["ending"] == "killed the runner"
    assert {p: found[p]["outcome"] for p in files if p != "d/killer"} == {
        p: "verdict" for p in files if p != "d/killer"}
    summary = summary_of(out)
    assert summary["complete"] is True
    assert [g["signature"] for g in summary["groups"]] == ["killed the runner | no frames"]
    lines = (out / "results.jsonl").read_text().splitlines()
    paths = [json.loads(line)["path"] for line in lines]
    assert len(paths) == len(set(paths)), "a file scanned twice"


def test_a_runner_killed_once_blames_no_file(tmp_path, test_harness):
    # Killed by its user in the middle of a file that only takes its time:
    # the resume scans that file alone first, and it gets its verdict.
    corpus = tmp_path / "corpus"
    files = {"d/a": "x", "d/slow": "TE:SHELL sleep 1\n", "d/c": "x"}
    small_corpus(corpus, files)
    out = tmp_path / "out"
    process = subprocess.Popen(runner_command(test_harness, corpus, out, "-j", "1"),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=CHILD_ENV)
    running = out / "running"
    assert wait_for(lambda: running.exists() and b"\"run\"" in running.read_bytes())
    time.sleep(0.3)
    process.kill()
    process.communicate()
    done = run(test_harness, corpus, out, "--resume", "-j", "1")
    assert done.returncode == 0, done.stderr
    assert {p: r["outcome"] for p, r in results(out).items()} == {p: "verdict" for p in files}
    assert results(out)["d/slow"]["verdict"] == "shell done"
    assert not running.read_bytes(), "runs left under way after a finished run"


def test_a_file_that_killed_the_runner_and_is_gone_counts_for_nothing(tmp_path, test_harness):
    # The user removes the file the runner died on, then resumes: the run
    # is whole, with no entry left unscanned.
    corpus = tmp_path / "corpus"
    killer = "TE:SHELL kill -9 $(cut -d' ' -f4 /proc/$PPID/stat)\n"
    files = {"d/f%d" % i: "x" for i in range(20)}
    small_corpus(corpus, dict(files, **{"d/killer": killer}))
    out = tmp_path / "out"
    assert run(test_harness, corpus, out, "-j", "2", check=False).returncode == -signal.SIGKILL
    (corpus / "d" / "killer").unlink()
    done = run(test_harness, corpus, out, "--resume", "-j", "2")
    assert done.returncode == 0, done.stderr
    summary = summary_of(out)
    assert summary["complete"] is True and summary["unscanned"] == {}
    assert summary["walked"] == summary["with an outcome"] == summary["files"] == 20


def test_a_walk_that_ends_before_its_end_is_a_run_that_could_not_finish(tmp_path,
                                                                        test_harness):
    # The walk's own process killed (the system out of memory, say) before
    # it is through: what it found is scanned, and the run says it is not
    # whole, with status 3.
    corpus = tmp_path / "corpus"
    small_corpus(corpus, {"d/a": "x", "e/b": "x"})
    harness = install(tmp_path, ENGINE)
    walk = harness.parent / "scanharness-corpus-walk"
    walk.write_text("#!/bin/sh\nkill -KILL $$\n")
    walk.chmod(0o755)
    out = tmp_path / "out"
    done = run(harness, corpus, out, check=False)
    assert done.returncode == 3, done.stderr
    assert "the walk of the corpus failed" in done.stderr and "SIGKILL" in done.stderr
    assert summary_of(out)["complete"] is False
