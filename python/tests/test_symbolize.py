"""The report reader's pure parts: reading a report, its crash record and
its module map, paths, identities, and the choice of a module's file; and
the reader on made-up texts whose modules' files are not on this machine."""
import json
import shutil
import subprocess

import pytest

from scanharness_symbolize import reader as symbolize


REPORT = (
    "Scanning using DLL Test engine 1.0\r\n"
    "a:  \tOK\r\n"
    "Runtime error 216 at 0x7F0000001234\r\n"
    "  0x7F0000001234\r\n"
    "  0x555500002000\r\n"
    "\r\n"
    "Modules:\r\n"
    "  0x7F0000000000 0x7F0000010000 build-id:00aa /x/lib\\x0Aname.so\r\n"
    "  0x555500000000 0x55550000C000 build-id:none /x/scan harness\r\n"
)


def test_reads_the_report_and_its_module_map():
    lines, reports, modules = symbolize.parse_text(REPORT)
    assert lines[2] == "Runtime error 216 at 0x7F0000001234"
    assert [r["code"] for r in reports] == [216]
    # The faulting instruction first, then return locations.
    assert reports[0]["addresses"] == [(3, 0x7F0000001234, False), (4, 0x555500002000, True)]
    assert [(m["start"], m["end"], m["identity"], m["path"]) for m in modules] == [
        (0x7F0000000000, 0x7F0000010000, "build-id:00aa", "/x/lib\nname.so"),
        (0x555500000000, 0x55550000C000, "build-id:none", "/x/scan harness"),
    ]


RECORD = (
    "Crash:\r\n"
    "  end: run-time error 216\r\n"
    "  call: ScanSingleFile\r\n"
    "  file: a\\x0Ab\r\n"
    "  cause: signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), address 0x0000000000000000\r\n"
    "  registers: rax 0x0000000000000000 rip 0x00007F0000001234\r\n"
    "  stacks: unwind tables\r\n"
    "  thread 7 (faulting):\r\n"
    "    0x7F0000001234\r\n"
    "    0x7F0000001300\r\n"
    "    0x555500002000\r\n"
    "  thread 9 (other):\r\n"
    "    0x7F0000004000\r\n"
)
MODULES = ("Modules:\r\n"
           "  0x7F0000000000 0x7F0000010000 build-id:00aa /x/engine.so\r\n"
           "  0x555500000000 0x55550000C000 build-id:none /x/scan harness\r\n")
STDOUT = REPORT[:REPORT.index("Modules:")]
REFUSAL = ("scanharness: faults are trapped inside the process, which cannot be traced from "
           "outside: it is traced already, by process 12\r\n")


def test_reads_the_crash_record_between_the_report_and_the_module_map():
    lines, reports, modules = symbolize.parse_text(STDOUT + RECORD + MODULES)
    assert len(reports[0]["addresses"]) == 2 and len(modules) == 2
    [crash] = symbolize.parse_crashes(lines)
    assert lines[crash["first"]] == "Crash:" and lines[crash["last"] + 1] == "Modules:"
    assert (crash["end"], crash["call"], crash["file"], crash["unwinding"]) == (
        "run-time error 216", "ScanSingleFile", "a\\x0Ab", "unwind tables")
    assert crash["cause"].startswith("signal 11 (SIGSEGV)")
    assert symbolize.registers_of(crash["registers"]) == {
        "rax": "0x0000000000000000", "rip": "0x00007F0000001234"}
    # Each thread's first frame is where it is; the rest are return locations.
    assert [(t["thread"], t["role"], [(a, r) for _, a, r in t["frames"]])
            for t in crash["threads"]] == [
        (7, "faulting", [(0x7F0000001234, False), (0x7F0000001300, True),
                         (0x555500002000, True)]),
        (9, "other", [(0x7F0000004000, False)]),
    ]
    assert all(lines[i].strip() == "0x%X" % a
               for t in crash["threads"] for i, a, _ in t["frames"])


@pytest.mark.parametrize("text", [
    # A death by a signal: the record without a report.
    "Scanning using DLL x\r\n" + RECORD.replace("run-time error 216", "signal 6 (SIGABRT)")
    + MODULES,
    # A run under a tracer: a line at the start of standard error, no record.
    REFUSAL + STDOUT + MODULES,
], ids=["record", "refusal"])
def test_the_module_map_is_read_whatever_comes_before_it(text):
    lines, reports, modules = symbolize.parse_text(text)
    assert [m["path"] for m in modules] == ["/x/engine.so", "/x/scan harness"]
    crashes = symbolize.parse_crashes(lines)
    assert len(reports) + len(crashes) == 1


def test_a_text_without_a_report_holds_none():
    lines, reports, modules = symbolize.parse_text("Scanning using DLL x\r\na:  \tOK\r\n")
    assert reports == [] and modules == [] and symbolize.parse_crashes(lines) == []


@pytest.mark.parametrize("printed, path", [
    ("plain/path", "plain/path"),
    ("a\\x0Ab", "a\nb"),
    ("back\\x5Cslash", "back\\slash"),
    ("not\\x4", "not\\x4"),      # no escape: only two hex digits make one
    ("lower\\x0a", "lower\\x0a"),  # the harness writes upper case
])
def test_printed_paths_come_back_as_their_bytes(printed, path):
    assert symbolize.unescape(printed) == path


@pytest.mark.parametrize("path, local", [
    ("Z:\\tmp\\w\\scanharness.exe", "/tmp/w/scanharness.exe"),
    ("C:\\windows\\system32\\ntdll.dll", None),
    ("/usr/lib/x.so", "/usr/lib/x.so"),
])
def test_windows_paths_of_wines_host_drive_are_host_paths(path, local):
    assert symbolize.local_path(path) == local


def real_build_id(path):
    out = subprocess.run(["readelf", "-n", path], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "Build ID" in line:
            return line.split()[-1]
    return None


@pytest.mark.skipif(shutil.which("readelf") is None, reason="readelf (binutils) is missing")
def test_elf_identity_is_the_gnu_build_id():
    path = shutil.which("true")
    build_id = real_build_id(path)
    assert symbolize.identity_of(symbolize.read_file(path)) == "build-id:" + (build_id or "none")


def test_a_module_is_read_only_from_a_file_that_matches(tmp_path):
    program = shutil.which("true")
    assert program is not None
    copy = tmp_path / "true"
    shutil.copy(program, copy)
    identity = symbolize.identity_of(symbolize.read_file(program))
    entry = {"start": 0x1000, "end": 0x9000, "identity": identity, "path": str(copy)}
    assert symbolize.module_from_map(entry, []).symbols == str(copy)

    other = dict(entry, identity="build-id:0123")
    refused = symbolize.module_from_map(other, [])
    assert refused.symbols is None and "does not match" in refused.refused

    gone = dict(entry, path=str(tmp_path / "gone"))
    missing = symbolize.module_from_map(gone, [])
    assert missing.refused is None and "no file of it found" in missing.missing
    # A folder to search finds it under its own name.
    found = symbolize.module_from_map(dict(entry, path="/elsewhere/true"), [str(tmp_path)])
    assert found.symbols == str(copy)


def test_records_name_the_module_and_offset_or_unknown():
    module = symbolize.Module(0x1000, 0x2000, "engine.so", "engine.so")
    names = {(id(module), 0x1233): [("f", "f.c", 7), ("g", "g.c", 9)]}
    inner = symbolize.describe(0x1234, True, [module], names)
    assert (inner["module"], inner["offset"], inner["function"], inner["line"]) == (
        "engine.so", 0x234, "f", 7)
    assert inner["inlined-by"] == [{"function": "g", "file": "g.c", "line": 9}]
    assert symbolize.text_of(inner) == " engine.so+0x234 f f.c:7"
    outside = symbolize.describe(0x10, False, [module], names)
    assert outside["address"] == "0x00000010" and symbolize.text_of(outside) == " unknown"


def read(capsys, tmp_path, text, *options, modules=None):
    """The reader's status and standard output on `text`; `modules` is a
    separate standard error file."""
    report = tmp_path / "report"
    report.write_text(text, newline="")
    if modules is not None:
        (tmp_path / "err").write_text(modules, newline="")
        options += ("--modules", str(tmp_path / "err"))
    try:
        status = symbolize.main([*options, str(report)])
    except symbolize.ReaderError as error:
        status = error.status
    return status, capsys.readouterr().out


needs_binutils = pytest.mark.skipif(shutil.which("addr2line") is None or shutil.which("nm") is None,
                                    reason="binutils is missing")


@needs_binutils
def test_a_record_without_a_report_is_read_on_its_own(capsys, tmp_path):
    # A death by SIGABRT; the modules' files are not on this machine, so
    # each frame has its module and offset.
    record = RECORD.replace("run-time error 216", "signal 6 (SIGABRT)")
    text = "Scanning using DLL x\r\n" + record + MODULES
    status, out = read(capsys, tmp_path, text, "--json")
    assert status == 0
    [line] = out.splitlines()
    crash = json.loads(line)["crash"]
    assert (crash["end"], crash["file"], crash["unwinding"]) == (
        "signal 6 (SIGABRT)", "a\\x0Ab", "unwind tables")
    assert crash["registers"]["rip"] == "0x00007F0000001234"
    [faulting, other] = crash["stacks"]
    assert (faulting["thread"], faulting["role"], other["role"]) == (7, "faulting", "other")
    assert [(f["address"], f["module"], f["offset"]) for f in faulting["frames"]] == [
        ("0x7F0000001234", "engine.so", 0x1234), ("0x7F0000001300", "engine.so", 0x1300),
        ("0x555500002000", "scan harness", 0x2000)]
    assert all(f["missing"] for f in faulting["frames"])

    status, out = read(capsys, tmp_path, text)
    assert status == 0
    assert "    0x7F0000004000 engine.so+0x4000 (no file found)" in out.splitlines()


@needs_binutils
@pytest.mark.parametrize("stdout, stderr", [
    (STDOUT + RECORD + MODULES, None),
    (STDOUT, RECORD + MODULES),
    (STDOUT, REFUSAL + RECORD + MODULES),
], ids=["one-file", "stderr-apart", "stderr-apart-after-refusal"])
def test_the_record_follows_the_report(capsys, tmp_path, stdout, stderr):
    status, out = read(capsys, tmp_path, stdout, modules=stderr)
    assert status == 0
    lines = out.splitlines()
    # The report's lines, then the record's, each frame with its module.
    assert lines.index("Crash:") > lines.index("Runtime error 216 at 0x7F0000001234")
    assert "  end: run-time error 216" in lines and "  stacks: unwind tables" in lines
    assert "    0x555500002000 scan harness+0x2000 (no file found)" in lines
    assert lines.count("  0x7F0000001234 engine.so+0x1234 (no file found)") == 1

    status, out = read(capsys, tmp_path, stdout, "--json", modules=stderr)
    objects = [json.loads(line) for line in out.splitlines()]
    assert [o.get("address", "crash") for o in objects] == [
        "0x7F0000001234", "0x555500002000", "crash"]
    assert len(objects[2]["crash"]["stacks"][0]["frames"]) == 3


@needs_binutils
def test_a_text_without_report_or_record_is_refused(capsys, tmp_path):
    status, out = read(capsys, tmp_path, "Scanning using DLL x\r\n" + MODULES)
    assert status == 1 and out == ""
