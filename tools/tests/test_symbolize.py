"""The report reader's pure parts: reading a report and its module map,
paths, identities, and the choice of a module's file."""
import importlib.machinery
import importlib.util
import os
import pathlib
import shutil
import subprocess

import pytest

HERE = pathlib.Path(__file__).resolve().parent
_loader = importlib.machinery.SourceFileLoader("symbolize", str(HERE.parent / "scanharness-symbolize"))
_spec = importlib.util.spec_from_loader("symbolize", _loader)
symbolize = importlib.util.module_from_spec(_spec)
_loader.exec_module(symbolize)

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


def test_a_text_without_a_report_holds_none():
    _, reports, modules = symbolize.parse_text("Scanning using DLL x\r\na:  \tOK\r\n")
    assert reports == [] and modules == []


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
