"""`scanharness-corpus diff` on real runs of two engines with known
differences, and on a corpus whose samples were renamed, removed or
added between runs; the classification on small hand-made runs.

The two engines: the reference engine (detects the EICAR test file,
never crashes) plays the earlier version, the test engine (obeys the
TE: commands in the samples) the later one. Between them, on the planted
corpus: the EICAR file's detection is lost, a TE:SAY sample gains one,
two TE:FAULT samples make a new crash group, and a TE:HANG sample a new
hang."""
import io
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from scanharness_corpus import diff, runs

from test_corpus_run import CHILD_ENV, ENGINE, HARNESS, RUNNER, install

REFERENCE = os.environ.get("SCANHARNESS_REFERENCE_ENGINE")
# Kept in two halves so that this source is not itself taken for the test
# file by a scanner.
EICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"

SAMPLES = {
    "clean/a": "alpha", "clean/b": "beta", "clean/deep/c": "gamma",
    "detected/eicar.com": EICAR,
    "detected/said": "TE:SAY Virus.Planted\n",
    "crash/one": "TE:FAULT segv\n", "crash/two": "TE:FAULT segv\n",
    "crash/hang": "TE:HANG\n",
}


def plant(root: pathlib.Path, samples: dict[str, str]) -> None:
    for rel, content in samples.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content)


def scan(harness, corpus, out):
    done = subprocess.run([sys.executable, str(RUNNER), "run", str(corpus), str(out),
                           "--harness", str(harness), "--quiet", "--timeout", "3"],
                          capture_output=True, text=True, env=CHILD_ENV)
    assert done.returncode in (0, 1), done.stderr
    return out


def compare(old, new, *extra):
    done = subprocess.run([sys.executable, str(RUNNER), "diff", str(old), str(new), "--json",
                           *extra], capture_output=True, text=True, env=CHILD_ENV)
    return done.returncode, json.loads(done.stdout) if done.stdout else None, done.stderr


@pytest.fixture(scope="module")
def two_runs(tmp_path_factory):
    if not (HARNESS and ENGINE and REFERENCE):
        pytest.skip("SCANHARNESS_TEST_HARNESS, _ENGINE and _REFERENCE_ENGINE name the builds")
    tmp = tmp_path_factory.mktemp("diff")
    corpus = tmp / "corpus"
    plant(corpus, SAMPLES)
    # The same corpus with one sample moved, one crash sample gone and one
    # sample added.
    moved = tmp / "moved"
    changed = dict(SAMPLES)
    changed["elsewhere/renamed-eicar"] = changed.pop("detected/eicar.com")
    del changed["crash/two"]
    changed["clean/new"] = "delta"
    plant(moved, changed)
    old_engine = install(tmp, REFERENCE)
    new_engine = install(tmp, ENGINE)
    return {
        "corpus": corpus, "moved": moved,
        "reference": scan(old_engine, corpus, tmp / "reference"),
        "test": scan(new_engine, corpus, tmp / "test"),
        "test-moved": scan(new_engine, moved, tmp / "test-moved"),
        "reference-moved": scan(old_engine, moved, tmp / "reference-moved"),
    }


def paths(changes):
    return sorted(c["path"] for c in changes)


def test_two_engine_versions(two_runs):
    status, found, _ = compare(two_runs["reference"], two_runs["test"])
    assert status == diff.REGRESSED
    assert found["regressed"]
    assert paths(found["detections lost"]) == ["detected/eicar.com"]
    assert found["detections lost"][0]["old"] == "EICAR-Test-File"
    assert paths(found["detections gained"]) == ["detected/said"]
    assert found["detections gained"][0]["new"] == "Virus.Planted"
    assert [(g["old"], g["new"]) for g in found["crash groups new"]] == [(0, 2)]
    assert "writeNowhere" in found["crash groups new"][0]["signature"]
    assert found["hangs new"] == ["crash/hang"]
    assert found["crash groups gone"] == [] and found["hangs gone"] == []
    assert found["samples added"] == [] and found["samples removed"] == []

    # The other way round: the group and the hang are gone, and the
    # detection that the later engine made is lost.
    status, back, _ = compare(two_runs["test"], two_runs["reference"])
    assert status == diff.REGRESSED
    assert [(g["old"], g["new"]) for g in back["crash groups gone"]] == [(2, 0)]
    assert back["hangs gone"] == ["crash/hang"] and back["hangs new"] == []
    assert paths(back["detections lost"]) == ["detected/said"]


@pytest.mark.parametrize("old, new, corpora, status, renamed", [
    # A sample renamed between runs of one engine is no change when the
    # corpora tell its content ...
    ("reference", "reference-moved", ("corpus", "moved"), diff.CHANGED,
     [("detected/eicar.com", "elsewhere/renamed-eicar")]),
    # ... and an addition and a removal without them.
    ("reference", "reference-moved", None, diff.CHANGED, []),
    # A renamed sample whose verdict changed is compared with its old self.
    ("reference", "test-moved", ("corpus", "moved"), diff.REGRESSED,
     [("detected/eicar.com", "elsewhere/renamed-eicar")]),
])
def test_renamed_samples(two_runs, old, new, corpora, status, renamed):
    extra = ["--old-corpus", str(two_runs[corpora[0]]), "--corpus", str(two_runs[corpora[1]])] \
        if corpora else []
    got, found, _ = compare(two_runs[old], two_runs[new], *extra)
    assert got == status
    assert [(r["old path"], r["path"]) for r in found["samples renamed"]] == renamed
    if renamed:
        assert found["samples removed"] == ["crash/two"]
        assert found["samples added"] == ["clean/new"]
        if new == "test-moved":
            lost = found["detections lost"]
            assert [(c["old path"], c["path"]) for c in lost] == renamed[:1]
    else:
        assert "detected/eicar.com" in found["samples removed"]
        assert "elsewhere/renamed-eicar" in found["samples added"]


def test_changed_without_regression(two_runs, tmp_path):
    # The test engine on the moved corpus against itself on the corpus before the move:
    # the group shrinks (2 -> 1), a sample is added; nothing regressed.
    status, found, _ = compare(two_runs["test"], two_runs["test-moved"],
                               "--old-corpus", str(two_runs["corpus"]),
                               "--corpus", str(two_runs["moved"]))
    assert status == diff.CHANGED
    assert [(g["old"], g["new"]) for g in found["crash groups resized"]] == [(2, 1)]
    assert not found["regressed"]
    status, found, _ = compare(two_runs["test"], two_runs["test"])
    assert status == diff.SAME and not found["changed"]


def test_unreadable_and_torn(two_runs, tmp_path):
    status, _, error = compare(tmp_path / "nothing", two_runs["test"])
    assert status == diff.UNREADABLE and "results.jsonl" in error
    # A torn last line is skipped with a warning, not a traceback.
    torn = tmp_path / "torn"
    shutil.copytree(two_runs["test"], torn)
    with open(torn / "results.jsonl", "a") as f:
        f.write('{"path": "clean/x", "outc')
    status, found, error = compare(two_runs["test"], torn)
    assert status == diff.SAME and "1 line(s)" in error


def run_of(*records):
    run = runs.Run(folder="x")
    runs.read_lines(run, [json.dumps(r) for r in records])
    return run


def verdict(path, text, **extra):
    return dict(path=path, outcome="verdict", verdict=text, **extra)


@pytest.mark.parametrize("before, after, section", [
    (verdict("f", "Virus.A"), verdict("f", "Virus.B"), "verdicts changed"),
    (verdict("f", "OK"), verdict("f", "OK (not a regular file)"), "verdicts changed"),
    (verdict("f", "Virus.A"), verdict("f", "OK (not a regular file)"), "detections lost"),
    (verdict("f", "Virus.A"), {"path": "f", "outcome": "crash", "group": "g", "signature": "s"},
     "detections lost"),
    (verdict("f", "OK"), {"path": "f", "outcome": "crash", "group": "g", "signature": "s"},
     "outcomes changed"),
    # A field the reader does not know changes nothing.
    (verdict("f", "OK"), verdict("f", "OK", future={"x": 1}), None),
])
def test_classification(before, after, section):
    found = diff.compare(run_of(before), run_of(after)).as_json()
    for name in ("verdicts changed", "detections lost", "detections gained", "outcomes changed"):
        assert (paths(found[name]) == ["f"]) == (name == section), name


def test_text_is_escaped_and_capped():
    old = run_of(*[verdict("f%02d" % i, "OK") for i in range(30)])
    new = run_of(*[verdict("f%02d" % i, "Evil\r\nreproduce: rm -rf /") for i in range(30)])
    out = io.StringIO()
    diff.write_text(diff.compare(old, new), out)
    text = out.getvalue()
    assert "\nreproduce:" not in text and "\\r\\n" in text
    assert "... and 10 more" in text


@pytest.mark.parametrize("record", [
    verdict("plain/name", "OK"),
    verdict("quote\"and\\back", "Virus \"X\"", t=1800000000.125),
    verdict("caf\u00e9/\u65e5\u672c", "\u00c4rger"),
    verdict("bytes/\udcff\udc80", "line\r\nbreak"),
    verdict("ends/with\\", "\\"),
])
def test_quick_reading_equals_the_parser(record):
    # The runner's verdict lines are read without the whole JSON parser;
    # what they say must be what the parser says, marks included.
    line = json.dumps(record, ensure_ascii=True)
    quick = run_of(record)
    assert quick.outcomes == {record["path"]: ("verdict", record["verdict"])}
    assert [m[0] for m in quick.marks] == ([record["t"]] if "t" in record else [])
    slow = runs.Run(folder="x")
    runs.read_lines(slow, [line.replace('{"path": ', '{ "path": ')])
    assert slow.outcomes == quick.outcomes and slow.marks == quick.marks


def test_hashes_never_read_outside_the_corpus(tmp_path):
    corpus = tmp_path / "corpus"
    (corpus / "in").mkdir(parents=True)
    (corpus / "in" / "x").write_text("same")
    (tmp_path / "outside").write_text("same")
    run = run_of(verdict("in/x", "OK"), verdict("../outside", "OK"),
                 verdict(str(tmp_path / "outside"), "OK"))
    found = diff.hashes_of(run.outcomes, run, str(corpus))
    assert list(found) == ["in/x"]
