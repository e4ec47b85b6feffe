"""The corpus runner's pure core: reading harness output and crash records,
signatures, batches, shards and summaries."""
import io
import json
import os
import subprocess

import pytest

from scanharness_corpus import core


def test_output_is_read_line_by_line_in_listing_order():
    reader = core.OutputReader([b"a", b"b\nc", b"d"])
    assert reader.feed(b"Scanning using DLL Engine 1\r\na:  \tOK\r\nb\\x0Ac:") == 1
    assert reader.banner == b"Engine 1"
    # A line counts once it is whole.
    assert reader.feed(b"  \tEICAR\r\n") == 1
    assert reader.verdicts == [(b"a", b"OK"), (b"b\nc", b"EICAR")]
    assert reader.next_name() == b"d"
    reader.feed(b"Runtime error 216 at 0x00001234\r\n  0x00001234\r\n\r\n")
    assert core.report_code(reader.report) == 216
    assert reader.next_name() == b"d"


@pytest.mark.parametrize("output, lines, stray, startup", [
    # A line of a name that is no file of the run (a file added since the
    # listing): kept, attributed to the file being scanned.
    (b"Scanning using DLL x\r\nzz:  \tOK\r\na:  \tOK\r\n", [(b"a", b"OK", b"zz:  \tOK\r\n")],
     b"", b""),
    # The engine prints during a scan: before the harness writes its line.
    (b"Scanning using DLL x\r\nhello\na:  \tOK\r\n", [(b"a", b"OK", b"hello\n")], b"", b""),
    (b"Scanning using DLL x\r\nhelloa:  \tOK\r\n", [(b"a", b"OK", b"hello")], b"", b""),
    (b"Scanning using DLL x\r\nhello\r\na:  \tOK\r\n", [(b"a", b"OK", b"hello\r\n")], b"",
     b""),
    # ... and at start-up, before the banner.
    (b"loading\nScanning using DLL x\r\na:  \tOK\r\n", [(b"a", b"OK", b"")], b"", b"loading\n"),
    # After the last line: the run's, not a file's.
    (b"Scanning using DLL x\r\na:  \tOK\r\nbye\r\n", [(b"a", b"OK", b"")], b"bye\r\n", b""),
])
def test_text_that_is_not_the_harnesss_is_kept_and_never_a_line(output, lines, stray, startup):
    reader = core.OutputReader([b"a"])
    reader.feed(output)
    reader.finish()
    assert reader.lines == lines
    assert (reader.stray, reader.startup, reader.skipped) == (stray, startup, [])
    assert reader.next_name() is None


def read_in_pieces(names, output, size):
    reader = core.OutputReader(names)
    for at in range(0, len(output), size):
        reader.feed(output[at:at + size])
    reader.finish()
    return (reader.lines, reader.banner, reader.startup, reader.stray, reader.skipped,
            reader.report, reader.next_name())


@pytest.mark.parametrize("size", [1, 2, 3, 7, 64, 1000])
@pytest.mark.parametrize("tail", [b"", b"Runtime error 200 at 0x00401000\r\n"])
def test_plain_output_reads_the_same_however_the_pipe_cuts_it(size, tail):
    names = [b"n%03d" % i for i in range(300)] + [b"last"]
    output = b"Scanning using DLL x\r\n" + b"".join(
        b"%s:  \tV%d\r\n" % (name, i % 7) for i, name in enumerate(names[:-1])) + tail
    whole = read_in_pieces(names, output, len(output))
    assert whole[0] == [(name, b"V%d" % (i % 7), b"") for i, name in enumerate(names[:-1])]
    assert whole[5] == (tail or None) and whole[6] == b"last"
    assert read_in_pieces(names, output, size) == whole


@pytest.mark.parametrize("size", [1, 2, 3, 7, 64])
def test_output_reads_the_same_however_the_pipe_cuts_it(size):
    names = [b"a", b"b\\c", b"gone", b"d", b"e", b"f"]
    output = (b"loading\nScanning using DLL x\r\na:  \tOK\r\nb\\x5Cc:  \tEICAR\r\n"
              b"noise\r\nd:  \tOK\r\nmoree:  \tOK\r\n"
              b"Runtime error 216 at 0x00001234\r\n  0x00001234\r\nf:  \tOK\r\ntail")
    whole = read_in_pieces(names, output, len(output))
    assert whole[0] == [(b"a", b"OK", b""), (b"b\\c", b"EICAR", b""),
                        (b"d", b"OK", b"noise\r\n"), (b"e", b"OK", b"more")]
    assert whole[4] == [b"gone"] and whole[6] == b"f"
    assert whole[5] == b"Runtime error 216 at 0x00001234\r\n  0x00001234\r\nf:  \tOK\r\ntail"
    assert read_in_pieces(names, output, size) == whole


def test_a_name_the_harness_did_not_list_is_skipped_not_blamed():
    reader = core.OutputReader([b"a", b"gone", b"c"])
    reader.feed(b"Scanning using DLL x\r\na:  \tOK\r\nc:  \tOK\r\n")
    assert reader.verdicts == [(b"a", b"OK"), (b"c", b"OK")]
    assert reader.skipped == [b"gone"] and reader.next_name() is None


@pytest.mark.parametrize("output", [b"y\n" * 600, b"y" * 1200])
def test_output_beyond_the_bound_is_a_flood(output):
    reader = core.OutputReader([b"a"], limit=1000)
    reader.feed(b"Scanning using DLL x\r\n" + output)
    assert reader.flooded and reader.next_name() == b"a"
    # What is kept of stray output is bounded too.
    reader = core.OutputReader([b"a"])
    reader.feed(b"Scanning using DLL x\r\n" + b"y\r\n" * 100000)
    assert len(reader.stray) == core.STRAY_KEPT and reader.stray_total == 300000
    # The bound is one file's: a little text with every file is no flood.
    reader = core.OutputReader([b"f%d" % i for i in range(100)], limit=1000)
    reader.feed(b"Scanning using DLL x\r\n" + b"".join(
        b"some text\r\nf%d:  \tOK\r\n" % i for i in range(100)))
    assert not reader.flooded and reader.next_name() is None


@pytest.mark.parametrize("name, printed", [
    (b"plain", b"plain"), (b"a\r\nb", b"a\\x0D\\x0Ab"), (b"back\\slash", b"back\\x5Cslash"),
    (b"\x7f\xff", b"\\x7F\xff"),
])
def test_names_print_as_the_harness_prints_them(name, printed):
    assert core.printed_name(name) == printed


def test_signatures_use_functions_then_module_offsets():
    frames: list[dict] = [
        {"function": "f", "module": "e.so", "offset": 1},
        {"function": None, "module": "e.so", "offset": 0x20},
        {"function": None, "module": None, "address": "0x00000010"},
        {"function": "ignored below the top three"}]
    assert core.signature(216, frames) == "216 | f < e.so+0x20 < 0x00000010"
    assert core.signature("signal 5", []) == "signal 5 | no frames"
    assert core.group_id("a") == core.group_id("a") != core.group_id("b")


MAP = (b"Modules:\r\n"
       b"  0x7F0000000000 0x7F0000010000 build-id:00aa /x/engine.so\r\n")
RECORD = (b"Crash:\r\n"
          b"  end: signal 6 (SIGABRT)\r\n"
          b"  call: ScanSingleFile\r\n"
          b"  file: a\\x0Ab\r\n"
          b"  cause: signal 6 (SIGABRT), code -6 (SI_TKILL), by the process\r\n"
          b"  registers: rax 0x0000000000000000 rip 0x00007F0000001234\r\n"
          b"  stacks: unwind tables\r\n"
          b"  thread 12 (other):\r\n"
          b"    0x7F0000002000\r\n"
          b"  thread 11 (faulting):\r\n"
          b"    0x7F0000001234\r\n"
          b"    0x7F0000001300\r\n")
REFUSAL = b"scanharness: faults are trapped inside the process, which cannot be traced: x\r\n"


def test_crash_records_are_read_from_standard_error():
    record = core.crash_record(REFUSAL + RECORD + MAP)
    assert record is not None
    assert {k: v for k, v in record.items() if k != "stacks"} == {
        "end": "signal 6 (SIGABRT)", "call": "ScanSingleFile", "file": "a\\x0Ab",
        "cause": "signal 6 (SIGABRT), code -6 (SI_TKILL), by the process",
        "registers": {"rax": "0x0000000000000000", "rip": "0x00007F0000001234"},
        "unwinding": "unwind tables"}
    assert record["stacks"] == [
        {"thread": 12, "role": "other", "frames": [{"address": "0x7F0000002000"}]},
        {"thread": 11, "role": "faulting",
         "frames": [{"address": "0x7F0000001234"}, {"address": "0x7F0000001300"}]}]
    # The faulting thread groups, wherever it stands.
    assert core.faulting_frames(record) == record["stacks"][1]["frames"]
    assert core.faulting_frames(None) == []


@pytest.mark.parametrize("error, record, modules", [
    (RECORD + MAP, True, MAP),
    (REFUSAL + MAP, False, MAP),   # a run under a tracer: no record
    (MAP, False, MAP),             # a report on its own, as before
    (b"", False, b""),             # a run that ended without a word
    (b"the loader's message\n", False, b"the loader's message\n"),
])
def test_the_module_map_is_kept_as_it_was_written(error, record, modules):
    assert (core.crash_record(error) is not None) == record
    assert core.module_map(error) == modules


def test_large_folders_are_cut_into_batches_in_order():
    names = [bytes([c]) for c in b"abcdefg"]
    assert core.batches(names, 3) == [names[:3], names[3:6], names[6:]]
    assert core.batches(names, 0) == [names]


def test_shards_share_out_every_unit_once_and_always_the_same():
    keys = [b"folder%d\0%d" % (i, j) for i in range(50) for j in range(3)]
    for count in (1, 3, 7):
        shares = [core.shard_of(k, count) for k in keys]
        assert shares == [core.shard_of(k, count) for k in keys]
        assert set(shares) <= set(range(count))
    assert len({core.shard_of(k, 3) for k in keys}) == 3


@pytest.mark.parametrize("text, shard", [("0/1", (0, 1)), ("2/3", (2, 3))])
def test_shard_option(text, shard):
    assert core.parse_shard(text) == shard


@pytest.mark.parametrize("text", ["3/3", "1", "-1/2", "0/0", "a/b"])
def test_bad_shard_option(text):
    with pytest.raises(ValueError):
        core.parse_shard(text)


def test_shards_from_batch_systems():
    assert core.shard_from_environment({}) is None
    slurm = {"SLURM_ARRAY_TASK_ID": "4", "SLURM_ARRAY_TASK_COUNT": "3",
             "SLURM_ARRAY_TASK_MIN": "3"}
    shard = core.shard_from_environment(slurm)
    assert shard is not None and (shard.index, shard.count) == (1, 3)
    assert "SLURM_ARRAY_TASK_ID=4" in shard.source
    shard = core.shard_from_environment({"JOB_COMPLETION_INDEX": "2"}, 4)
    assert shard is not None and (shard.index, shard.count) == (2, 4)
    with pytest.raises(ValueError):
        core.shard_from_environment({"JOB_COMPLETION_INDEX": "2"})
    # A count given that the batch system contradicts is refused, not overridden.
    with pytest.raises(ValueError):
        core.shard_from_environment(slurm, 4)


def test_shards_balance_by_files_not_by_folders():
    # One large folder and many small ones: by folder hash one shard would
    # take the large one and some small ones.
    units = [(b"big\0%d" % i, 5000) for i in range(4)] + \
        [(b"small%03d\0000" % i, 10) for i in range(400)]
    shares = core.assign_shards(units, 4)
    assert shares == core.assign_shards(list(reversed(units)), 4)
    totals = [0] * 4
    for key, size in units:
        totals[shares[key]] += size
    assert max(totals) - min(totals) <= 10


@pytest.mark.parametrize("affinity, cpu_max, limit", [
    (8, None, 8), (8, "max 100000\n", 8), (8, "200000 100000\n", 2), (8, "150000 100000", 2),
    (2, "800000 100000", 2), (4, "50000 100000", 1), (4, "garbage", 4),
])
def test_the_default_of_jobs_honours_the_cpu_quota(affinity, cpu_max, limit):
    assert core.cpu_limit(affinity, cpu_max) == limit


@pytest.mark.parametrize("path", [b"plain/a", b"\xff\xfe/bad", "caf\u00e9".encode(),
                                  b"back\\x41slash"])
def test_record_paths_keep_their_bytes_and_read_as_json_text(path):
    fields = core.path_fields(path)
    line = json.dumps(dict(fields, outcome="verdict", verdict="OK"), ensure_ascii=True)
    record = json.loads(line)
    assert core.record_path(record) == path
    assert ("path_b64" in fields) == (path == b"\xff\xfe/bad")
    # What a reader that turns bad bytes into U+FFFD sees stays readable.
    assert record["path"] == path.decode("utf-8", "backslashreplace")


def test_a_torn_last_line_and_broken_lines_are_skipped():
    good = json.dumps({"path": "a", "outcome": "verdict", "verdict": "OK"})
    data = (good + "\n{not json\n" + good.replace('"a"', '"b"') + "\n" + good[:20]).encode()
    done = core.read_records(data)
    assert set(done.records) == {b"a", b"b"}
    assert done.torn and done.broken == [2]
    assert not core.read_records((good + "\n").encode()).torn


@pytest.mark.parametrize("path, shown", [
    (b"a\n    reproduce: rm -rf ~", "a\\x0A    reproduce: rm -rf ~"),
    (b"bad\xff", "bad\\xFF"), (b"tab\there", "tab\\x09here"),
    ("\u202eevil".encode(), "\\u202Eevil"), ("caf\u00e9".encode(), "caf\u00e9"),
])
def test_paths_show_on_one_line_as_what_they_are(path, shown):
    assert core.display(path) == shown


def test_summaries_count_verdicts_and_group_crashes():
    records: list[dict] = [
        {"path": "a", "outcome": "verdict", "verdict": "OK"},
        {"path": "b", "outcome": "verdict", "verdict": "OK"},
        {"path": "c", "outcome": "crash", "group": "g1", "signature": "216 | f",
         "reproducer": "r-c", "reproduced": True},
        {"path": "d", "outcome": "crash", "group": "g1", "signature": "216 | f",
         "reproducer": "r-d", "reproduced": False},
        {"path": "e", "outcome": "hang"},
        {"path": "x/", "outcome": "run-end", "ending": "signal 11"},
    ]
    summary = core.summarize(records).as_json()
    assert summary["files"] == 5
    assert summary["verdicts"] == {"OK": 2}
    assert summary["hangs"] == ["e"]
    assert summary["crashes"] == 2
    [group] = summary["groups"]
    assert (group["files"], group["count"], group["reproducer"], group["reproduced"]) == (
        ["c", "d"], 2, "r-c", 1)


def test_the_last_record_of_a_path_wins():
    lines = [json.dumps({"path": "a", "outcome": "hang"}),
             json.dumps({"path": "a", "outcome": "verdict", "verdict": "OK"}), ""]
    assert core.read_records("\n".join(lines).encode()).records[b"a"]["outcome"] == "verdict"


def make_file(root: bytes, parts: list[bytes], content: bytes) -> bytes:
    """A file at root/parts..., made name by name (any length)."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for part in parts[:-1]:
        os.mkdir(part, dir_fd=fd)
        child = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = child
    out = os.open(parts[-1], os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
    os.write(out, content)
    os.close(out)
    os.close(fd)
    return root + b"/" + b"/".join(parts)


@pytest.mark.parametrize("parts", [
    [b"plain"], [b"it's \"quoted\" $(echo no) `no` %s \\x41"],
    [b"evil\r\n    reproduce: touch pwned"], [b"bad\xff\xfe"], [b"ends with a newline\n"],
    [b"d" * 200] * 25 + [b"deep"],   # 5,000 bytes: more than a path may have
], ids=["plain", "quotes", "forged-line", "not-utf8", "newline-end", "too-long"])
def test_a_reproducer_is_one_printable_line_that_reaches_exactly_its_file(tmp_path, parts):
    root = os.fsencode(tmp_path)
    path = make_file(root, [b"in"] + parts, b"the content")
    harness = tmp_path / "show"
    harness.write_text('#!/bin/sh\nfor f in *; do cat -- "$f"; done\n')
    harness.chmod(0o755)
    command = core.reproducer(os.fsencode(harness), path)
    assert command.isascii() and command.isprintable()
    done = subprocess.run(["sh", "-c", command], capture_output=True, cwd=tmp_path)
    assert done.stdout == b"the contentstatus 0\n", done.stderr
    assert not (tmp_path / "pwned").exists()
    # A folder's run again, where it ran.
    command = core.folder_reproducer(os.fsencode(harness), path.rpartition(b"/")[0])
    assert command.isascii() and command.isprintable()
    done = subprocess.run(["sh", "-c", command], capture_output=True, cwd=tmp_path)
    assert done.stdout == b"the contentstatus 0\n", done.stderr


@pytest.mark.parametrize("record", [
    {"path": "a", "outcome": "verdict", "verdict": "OK"},
    {"path": "caf\u00e9 \"q\" \\", "outcome": "verdict", "verdict": "EICAR\u2028"},
    {"path": "a", "outcome": "verdict", "verdict": "OK", "stray": "x"},
    {"path": "a\\xff", "path_b64": "Yf8=", "outcome": "verdict", "verdict": "OK"},
    {"path": "tab\there\x7f", "outcome": "verdict", "verdict": "\x00\x1f/"},
])
def test_a_results_line_is_the_records_json_on_one_ascii_line(record):
    from scanharness_corpus import cli
    line = cli.record_line(record)
    assert line == json.dumps(record, ensure_ascii=True) + "\n"
    assert line.isascii() and line.count("\n") == 1


@pytest.mark.parametrize("folder, lines", [
    ((b"d",), [(b"a", b"OK", b""), (b"b", b"EICAR-Test-File", b""), (b"c", b"OK", b"")]),
    ((), [(b"top", b"OK", b""), (b"two", b"OK", b"")]),
    # Anything JSON escapes, or that is no UTF-8, or stray output: the
    # general way, for the whole run.
    ((b"d",), [(b"q\"uote", b"OK", b""), (b"b", b"OK", b"")]),
    ((b"d",), [(b"a", b"back\\slash", b""), (b"b", b"OK", b"")]),
    ((b"caf\xc3\xa9",), [(b"a", b"OK", b""), (b"b", b"OK", b"")]),
    ((b"d",), [(b"\xff", b"OK", b""), (b"b", b"\x7f", b"")]),
    ((b"d",), [(b"a", b"OK", b"hello\n"), (b"b", b"OK", b"")]),
    ((b"d",), [(b"only", b"OK", b"")]),
])
def test_a_runs_verdicts_are_written_as_each_record_would_be(tmp_path, folder, lines):
    # Verdicts of plain runs are written straight from the bytes: the same
    # lines, and the same summary, as record by record; and every file has
    # its outcome, a record or a verdict counted with its unit.
    from scanharness_corpus import cli, runner
    unit = runner.Unit(folder, [name for name, _, _ in lines])
    reader = core.OutputReader(unit.names)
    reader.feed(b"Scanning using DLL x\r\n" + b"".join(
        stray + core.printed_name(name) + core.SEPARATOR + verdict + core.LINE_END
        for name, verdict, stray in lines))
    assert reader.lines == lines
    results = cli.ResultsFile(str(tmp_path / "results.jsonl"), None)
    try:
        results.verdicts(unit, reader, reader.take())
        results.flush()
    finally:
        results.close()
    written = (tmp_path / "results.jsonl").read_text()
    records, keys = runner.line_records(unit, lines, json.loads(written.splitlines()[-1])["t"])
    assert written == "".join(cli.record_line(r) for r in records)
    counted = [unit.path(name) for block in unit.plain for name in block]
    assert sorted(list(results.records) + counted) == sorted(keys)
    assert unit.plain_count == len(counted)
    assert core.summarize(results.records.values(), results.plain) == core.summarize(records)


def test_progress_shows_the_rate_of_this_run_only(monkeypatch):
    # Files that an earlier run did (a resumed run) count as done, not in
    # the rate: 10 files in 2 s is 5 files/s, not 50.
    from scanharness_corpus import cli
    clock = [100.0]
    monkeypatch.setattr(cli.time, "monotonic", lambda: clock[0])
    stream = io.StringIO()
    progress = cli.Progress(100, 90, False, stream)
    clock[0] += 2.0
    progress.files(10)
    progress.show(final=True)
    assert stream.getvalue().splitlines()[-1].startswith("100/100 files, 5 files/s,")


def test_units_are_cut_until_every_worker_has_one():
    from scanharness_corpus import runner
    big = runner.Unit((b"big",), [b"%d" % i for i in range(10)])
    small = runner.Unit((b"small",), [b"x"])
    units = runner.spread([big, small], 4)
    assert len(units) == 4
    assert sorted(n for u in units for n in u.names) == sorted(big.names + small.names)
    assert all(not u.whole for u in units if u.parts == (b"big",))
    assert len({u.label for u in units if u.parts == (b"big",)}) == 3
    # Nothing to cut: one file per unit.
    assert runner.spread([small], 2) == [small]


def odd_tree(root):
    """Folders and files whose paths sort otherwise than their folders
    ("a-b" and "a.b" before "a/", "a0" after), folders within folders, an
    empty folder, a name that is not UTF-8, and entries that are not
    scanned: a pipe, links to a folder, to a file and to nothing."""
    for folder in ["a/b/c", "a-b", "a.b/x", "a0", "empty", "d" * 200 + "/" + "e" * 200]:
        os.makedirs(root / folder)
    for path in ["a/x", "a/b/y", "a/b!", "a/b/c/z", "a-b/q", "a.b/x/r", "a0/s", "b",
                 "d" * 200 + "/" + "e" * 200 + "/deep"]:
        (root / path).write_bytes(b"x")
    with open(os.fsencode(root) + b"/a/\xff", "wb") as f:
        f.write(b"x")
    os.mkfifo(root / "a" / "pipe")
    os.symlink("b", root / "a" / "folder-link", target_is_directory=True)
    os.symlink("../b", root / "a" / "file-link")
    os.symlink("nowhere", root / "a0" / "broken")


@pytest.mark.parametrize("batch", [0, 2])
def test_the_corpus_digest_is_that_of_every_path_in_order(tmp_path, batch):
    # Made folder by folder as the walk goes; the same as the digest of
    # every path sorted, one after the other, each ended by a NUL.
    import hashlib
    from scanharness_corpus import runner
    odd_tree(tmp_path)
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        walk = runner.walk(fd, batch, set())
    finally:
        os.close(fd)
    paths = [u.prefix + n for u in walk.units for n in u.names] + [p for p, _ in walk.skipped]
    assert len(set(paths)) == len(paths) == walk.walked == 14
    # Each folder's names in its listing order, which is the harness's.
    for folder in {u.parts for u in walk.units}:
        names = [n for u in walk.units if u.parts == folder for n in u.names]
        listed = os.listdir(os.path.join(os.fsencode(tmp_path), *folder))
        assert names == [n for n in listed if n in set(names)]
    assert walk.digest == hashlib.sha256(b"".join(p + b"\0" for p in sorted(paths))).hexdigest()
    assert dict(walk.skipped) == {b"a/pipe": core.SPECIAL, b"a/folder-link": core.FOLDER_LINK}


def test_the_walker_finds_what_the_walk_finds(tmp_path):
    # The walk in a process of its own, what it finds taken as it comes.
    from scanharness_corpus import runner
    odd_tree(tmp_path)
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        here = runner.walk(fd, 2, set())
        walker = runner.Walker(fd, 2, set())
        units: list = []
        skipped: list = []
        found = walker.read_into(units.append, lambda *entry: skipped.append(entry))
        walker.close()
    finally:
        os.close(fd)
    assert found is not None
    shape = [(u.parts, u.names, u.index, u.whole) for u in here.units]
    assert [(u.parts, u.names, u.index, u.whole) for u in units] == shape
    assert [(u.parts, u.names, u.index, u.whole) for u in found.units] == shape
    assert skipped == found.skipped == here.skipped
    assert (found.walked, found.digest) == (here.walked, here.digest)


def test_files_an_earlier_run_did_hide_no_missing_file():
    # A folder with a file blamed by an earlier run and one file without an
    # outcome: the earlier run's record is no outcome of this run's units.
    from scanharness_corpus import cli, runner
    progress = cli.Progress(0, 0, True, io.StringIO())
    killer = {"path": "d/killer", "outcome": "crash"}
    feed = cli.Feed(1, {b"d/killer": killer}, progress)
    feed.unit(runner.Unit((b"d",), [b"killer", b"a", b"b"]))
    records = {b"d/killer": killer, b"d/a": {"path": "d/a", "outcome": "unscanned"}}
    assert feed.missing(records) == [b"d/b"]
