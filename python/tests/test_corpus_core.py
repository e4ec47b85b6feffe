"""The corpus runner's pure core: reading harness output and crash records,
signatures, batches, shards and summaries."""
import json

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


def test_a_line_that_is_no_line_of_the_run_stops_the_reading():
    reader = core.OutputReader([b"a"])
    reader.feed(b"Scanning using DLL x\r\nzz:  \tOK\r\n")
    assert reader.unexpected == b"zz:  \tOK" and reader.verdicts == []


@pytest.mark.parametrize("name, printed", [
    (b"plain", b"plain"), (b"a\r\nb", b"a\\x0D\\x0Ab"), (b"back\\slash", b"back\\x5Cslash"),
    (b"\x7f\xff", b"\\x7F\xff"),
])
def test_names_print_as_the_harness_prints_them(name, printed):
    assert core.printed_name(name) == printed


def test_signatures_use_functions_then_module_offsets():
    frames = [{"function": "f", "module": "e.so", "offset": 1},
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
    assert core.shard_from_environment(slurm) == (1, 3)
    assert core.shard_from_environment({"JOB_COMPLETION_INDEX": "2"}, 4) == (2, 4)
    with pytest.raises(ValueError):
        core.shard_from_environment({"JOB_COMPLETION_INDEX": "2"})


def test_summaries_count_verdicts_and_group_crashes():
    records = [
        {"path": "a", "outcome": "verdict", "verdict": "OK"},
        {"path": "b", "outcome": "verdict", "verdict": "OK"},
        {"path": "c", "outcome": "crash", "group": "g1", "signature": "216 | f",
         "reproducer": "r-c", "reproduced": True},
        {"path": "d", "outcome": "crash", "group": "g1", "signature": "216 | f",
         "reproducer": "r-d", "reproduced": False},
        {"path": "e", "outcome": "hang"},
        {"path": "x/", "outcome": "run-end", "ending": "signal 11"},
    ]
    summary = core.summarize(records)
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
    assert core.read_records(lines)["a"]["outcome"] == "verdict"
