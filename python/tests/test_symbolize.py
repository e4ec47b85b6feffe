"""The report reader's pure parts: reading a report, its crash record and
its module map, paths, identities, and the choice of a module's file; and
the reader on made-up texts whose modules' files are made here or are not
on this machine, with the exit status that says what it could not verify."""
import json
import os
import pathlib
import shutil
import struct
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
    text = symbolize.parse_text(REPORT)
    assert text.lines[2] == "Runtime error 216 at 0x7F0000001234"
    [report] = text.reports
    assert report.code == 216 and report.closed
    # The faulting instruction first, then return locations.
    assert [(a.index, a.address, a.is_return) for a in report.addresses] == [
        (3, 0x7F0000001234, False), (4, 0x555500002000, True)]
    assert [(m.start, m.end, m.identity, m.path) for m in text.modules] == [
        (0x7F0000000000, 0x7F0000010000, "build-id:00aa", b"/x/lib\nname.so"),
        (0x555500000000, 0x55550000C000, "build-id:none", b"/x/scan harness"),
    ]
    assert text.cut is None and text.has_map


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
    text = symbolize.parse_text(STDOUT + RECORD + MODULES)
    assert len(text.reports[0].addresses) == 2 and len(text.modules) == 2
    [crash] = symbolize.parse_crashes(text.lines)
    assert text.lines[crash.first] == "Crash:" and text.lines[crash.last + 1] == "Modules:"
    assert (crash.end, crash.call, crash.file, crash.unwinding) == (
        "run-time error 216", "ScanSingleFile", "a\\x0Ab", "unwind tables")
    assert crash.cause is not None and crash.cause.startswith("signal 11 (SIGSEGV)")
    assert symbolize.registers_of(crash.registers) == {
        "rax": "0x0000000000000000", "rip": "0x00007F0000001234"}
    # Each thread's first frame is where it is; the rest are return locations.
    assert [(t.thread, t.role, [(a.address, a.is_return) for a in t.frames])
            for t in crash.threads] == [
        (7, "faulting", [(0x7F0000001234, False), (0x7F0000001300, True),
                         (0x555500002000, True)]),
        (9, "other", [(0x7F0000004000, False)]),
    ]
    assert all(text.lines[a.index].strip() == "0x%X" % a.address
               for t in crash.threads for a in t.frames)


@pytest.mark.parametrize("text", [
    # A death by a signal: the record without a report.
    "Scanning using DLL x\r\n" + RECORD.replace("run-time error 216", "signal 6 (SIGABRT)")
    + MODULES,
    # A run under a tracer: a line at the start of standard error, no record.
    REFUSAL + STDOUT + MODULES,
], ids=["record", "refusal"])
def test_the_module_map_is_read_whatever_comes_before_it(text):
    parsed = symbolize.parse_text(text)
    assert [m.path for m in parsed.modules] == [b"/x/engine.so", b"/x/scan harness"]
    crashes = symbolize.parse_crashes(parsed.lines)
    assert len(parsed.reports) + len(crashes) == 1


def test_a_text_without_a_report_holds_none():
    text = symbolize.parse_text("Scanning using DLL x\r\na:  \tOK\r\n")
    assert text.reports == [] and text.modules == [] and not text.has_map
    assert symbolize.parse_crashes(text.lines) == [] and text.cut is None


@pytest.mark.parametrize("text, where", [
    (REPORT[:REPORT.index("  0x555500002000")], "inside the report"),
    (REPORT[:REPORT.index("  0x555500002000") + 9], "inside the report"),
    (REPORT[:REPORT.index("Modules:") + 4], "inside the module map's header"),
    (REPORT[:REPORT.index("Modules:") + 8], "inside the module map's header"),
    (REPORT[:REPORT.index("/x/lib") + 3], "inside the module map"),
    # The report's own write failed: the map follows a report without its
    # last lines.
    (REPORT.replace("  0x555500002000\r\n\r\n", ""), "inside the report"),
], ids=["report-at-a-line", "report-in-a-line", "map-head", "map-head-line-end",
        "map-line", "report-then-map"])
def test_a_text_cut_short_says_where(text, where):
    parsed = symbolize.parse_text(text)
    assert parsed.cut == where
    # A torn address line is no address, a torn map line no module.
    assert all(a.address in (0x7F0000001234, 0x555500002000)
               for r in parsed.reports for a in r.addresses)
    assert len(parsed.modules) in (0, 2)


def test_every_byte_of_a_path_comes_back_from_the_map():
    # The harness escapes control bytes, DEL and the backslash on every
    # platform; the reader undoes exactly that. Every byte value, a name
    # outside the BMP, a Windows folder named like an escape.
    every = bytes(range(256))
    for path in (every, "/x/\U0001D11E/\u00e9.so".encode(), b"C:\\x64\\tavi_kor.DLL",
                 b"C:\\x5C\\x0A"):
        printed = symbolize.escape(path)
        assert "\r" not in printed and "\n" not in printed and "\\\\" not in printed
        line = "Modules:\r\n  0x1000 0x2000 build-id:aa %s\r\n" % printed
        [entry] = symbolize.parse_text(line).modules
        assert entry.path == path and entry.printed == printed


@pytest.mark.parametrize("printed, path", [
    ("plain/path", b"plain/path"),
    ("a\\x0Ab", b"a\nb"),
    ("back\\x5Cslash", b"back\\slash"),
    ("C:\\x5Cx64\\x5Ctavi_kor.DLL", b"C:\\x64\\tavi_kor.DLL"),
    ("not\\x4", b"not\\x4"),      # no escape: only two hex digits make one
    ("lower\\x0a", b"lower\\x0a"),  # the harness writes upper case
    ("\U0001D11E", "\U0001D11E".encode()),
])
def test_printed_paths_come_back_as_their_bytes(printed, path):
    assert symbolize.unescape(printed) == path


@pytest.mark.parametrize("path, local", [
    (b"Z:\\tmp\\w\\scanharness.exe", b"/tmp/w/scanharness.exe"),
    (b"Z:\\tmp\\x64\\\xf0\x9d\x84\x9e\\a.dll", b"/tmp/x64/\xf0\x9d\x84\x9e/a.dll"),
    (b"C:\\windows\\system32\\ntdll.dll", None),
    (b"/usr/lib/x.so", b"/usr/lib/x.so"),
])
def test_windows_paths_of_wines_host_drive_are_host_paths(path, local):
    assert symbolize.local_path(path) == local


@pytest.mark.parametrize("path, name", [
    (b"/opt/s/libtavi_kor.so", b"libtavi_kor.so"),
    (b"/opt/s/libtavi_kor.so (deleted)", b"libtavi_kor.so"),
    (b"/memfd:engine (deleted)", b"engine"),
    (b"Z:\\s\\tavi_kor.DLL", b"tavi_kor.DLL"),
    (b"/opt/s/back\\slash.so", b"back\\slash.so"),
])
def test_a_modules_name_leaves_out_what_the_system_adds(path, name):
    assert symbolize.base_name(path) == name


def real_build_id(path):
    out = subprocess.run(["readelf", "-n", path], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "Build ID" in line:
            return line.split()[-1]
    return None


needs_binutils = pytest.mark.skipif(
    any(shutil.which(tool) is None for tool in ("addr2line", "nm", "readelf", "objcopy")),
    reason="binutils is missing")


@needs_binutils
def test_elf_identity_is_the_gnu_build_id():
    path = shutil.which("true")
    assert path is not None
    build_id = real_build_id(path)
    assert symbolize.identity_of(symbolize.read_file(path)) == "build-id:" + (build_id or "none")


def pe_image(stamp=0, size=0x3000, guid=None, age=1):
    """A small x86-64 PE image: one section holding its debug directory and,
    with `guid`, a CodeView record."""
    data = bytearray(0x400)
    data[:2] = b"MZ"
    struct.pack_into("<I", data, 0x3C, 0x40)
    data[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", data, 0x44, 0x8664, 1, stamp, 0, 0, 240, 0x22)
    opt = 0x58
    struct.pack_into("<H", data, opt, 0x20B)
    struct.pack_into("<Q", data, opt + 24, 0x140000000)
    struct.pack_into("<I", data, opt + 56, size)
    struct.pack_into("<I", data, opt + 108, 16)
    if guid is not None:
        struct.pack_into("<II", data, opt + 112 + 6 * 8, 0x1000, 28)
    section = opt + 240
    data[section:section + 8] = b".rdata\0\0"
    struct.pack_into("<IIII", data, section + 8, 0x1000, 0x1000, 0x200, 0x200)
    if guid is not None:
        struct.pack_into("<IIHHIIII", data, 0x200, 0, stamp, 0, 0, 2, 24, 0x1020, 0x220)
        data[0x220:0x224] = b"RSDS"
        data[0x224:0x234] = guid
        struct.pack_into("<I", data, 0x234, age)
    return bytes(data)


GUID_A, GUID_B = bytes(range(16)), bytes(range(16, 32))


@pytest.mark.parametrize("mapped, image, verdict", [
    # Two images linked without a time stamp: the CodeView record tells.
    ("pe:00000000-00003000,rsds:%s-1" % GUID_A.hex(), pe_image(guid=GUID_B), "mismatch"),
    ("pe:00000000-00003000,rsds:%s-1" % GUID_A.hex(), pe_image(guid=GUID_A), "match"),
    # The time stamp is not compared; the size and the age are.
    ("pe:5F000000-00003000,rsds:%s-1" % GUID_A.hex(), pe_image(guid=GUID_A), "match"),
    ("pe:00000000-00004000,rsds:%s-1" % GUID_A.hex(), pe_image(guid=GUID_A), "mismatch"),
    ("pe:00000000-00003000,rsds:%s-2" % GUID_A.hex(), pe_image(guid=GUID_A), "mismatch"),
    # An age of 16 and more, written in full.
    ("pe:00000000-00003000,rsds:%s-10" % GUID_A.hex(), pe_image(guid=GUID_A, age=16), "match"),
    ("pe:00000000-00003000,rsds:%s-0" % GUID_A.hex(), pe_image(guid=GUID_A, age=16),
     "mismatch"),
    ("pe:00000000-00003000,rsds:%s-1F3" % GUID_A.hex(), pe_image(guid=GUID_A, age=0x1F3),
     "match"),
    # Without a CodeView record on either side nothing identifies the image.
    ("pe:00000000-00003000", pe_image(), "unidentified"),
    ("pe:00000000-00003000", pe_image(guid=GUID_A), "mismatch"),
    ("pe:00000000-00003000,rsds:%s-1" % GUID_A.hex(), pe_image(), "mismatch"),
], ids=["other-guid", "same-guid", "stamp-ignored", "other-size", "other-age", "age-16",
        "age-cut-to-a-digit", "age-3-digits", "no-record", "record-in-file-only",
        "record-in-map-only"])
def test_a_pe_image_is_its_codeview_record_and_size(mapped, image, verdict):
    assert symbolize.compare_identities(mapped, symbolize.identity_of(image)) == verdict


def read(capsys, tmp_path, text, *options, modules=None):
    """The reader's status, standard output and standard error on `text`;
    `modules` is a separate standard error file."""
    report = tmp_path / "report"
    report.write_bytes(text.encode("utf-8", "surrogateescape") if isinstance(text, str)
                       else text)
    if modules is not None:
        (tmp_path / "err").write_text(modules, newline="")
        options += ("--modules", str(tmp_path / "err"))
    status = symbolize.main([*options, str(report)])
    captured = capsys.readouterr()
    return status, captured.out, captured.err


def report_in(path, identity, code=216, offset=0x1000):
    """A report of one address in the module at `path`."""
    return ("Runtime error %d at 0x7F0000001000\r\n  0x%X\r\n\r\n"
            "Modules:\r\n  0x7F0000000000 0x7F0000100000 %s %s\r\n" % (
                code, 0x7F0000000000 + offset, identity, symbolize.escape(path)))


@pytest.fixture
def program(tmp_path):
    """A copy of an ELF program of this machine, and its identity."""
    source = shutil.which("true")
    assert source is not None
    copy = tmp_path / "bin" / "engine.so"
    copy.parent.mkdir()
    shutil.copy(source, copy)
    return copy, symbolize.identity_of(copy.read_bytes())


@needs_binutils
def test_a_module_is_read_only_from_a_file_that_matches(capsys, tmp_path, program):
    copy, identity = program
    status, out, err = read(capsys, tmp_path, report_in(bytes(copy), identity), "--json")
    [record] = [json.loads(line) for line in out.splitlines()]
    assert status == 0 and err == ""
    assert record["error"] == 216 and record["verified"] and record["module"] == "engine.so"
    assert record["image"]["path"] == str(copy) and record["image"]["identity"] == identity
    assert record["image"]["file"] == str(copy)

    # Another build in place: refused, and said which.
    status, out, err = read(capsys, tmp_path, report_in(bytes(copy), "build-id:0123"))
    assert status == symbolize.MISMATCH
    assert "module engine.so: its file does not match the module map" in err
    assert "(file does not match the module map)" in out


@needs_binutils
@pytest.mark.parametrize("path", [
    b"/gone/engine.so",
    # Removed while it ran, and loaded from memory: the system's names.
    b"/gone/engine.so (deleted)",
    b"/memfd:engine.so (deleted)",
    # Another name: found by its build ID.
    b"/memfd:tavi (deleted)",
], ids=["moved", "deleted", "memfd", "memfd-other-name"])
def test_a_module_without_its_file_is_found_under_search(capsys, tmp_path, program, path):
    copy, identity = program
    text = report_in(path, identity)
    status, out, err = read(capsys, tmp_path, text, "--json")
    assert status == symbolize.MISSING and json.loads(out)["missing"]
    assert "no file of it found" in err and "--search DIR" in err

    status, out, err = read(capsys, tmp_path, text, "--json", "--search", str(copy.parent))
    record = json.loads(out)
    assert (status, err) == (0, "")
    assert record["verified"] and "missing" not in record
    assert record["image"]["file"] == str(copy)


@needs_binutils
def test_a_module_without_an_identity_is_read_but_not_verified(capsys, tmp_path, program):
    copy, _ = program
    bare = copy.parent / "bare.so"
    subprocess.run(["objcopy", "--remove-section", ".note.gnu.build-id", str(copy), str(bare)],
                   check=True)
    status, out, err = read(capsys, tmp_path, report_in(bytes(bare), "build-id:none"))
    assert status == symbolize.NO_IDENTITY
    assert "module bare.so: the module map gives it no identity" in err
    assert "(not verified: no identity)" in out


@needs_binutils
def test_a_pe_module_without_a_codeview_record_is_not_verified(capsys, tmp_path):
    # Two DLLs linked without a time stamp have the same stamp and may
    # have the same size: without a CodeView record neither is the image.
    dll = tmp_path / "tavi_kor.DLL"
    dll.write_bytes(pe_image())
    text = report_in(b"Z:" + bytes(dll).replace(b"/", b"\\"), "pe:00000000-00003000")
    status, out, err = read(capsys, tmp_path, text)
    assert status == symbolize.NO_IDENTITY and "no identity" in err

    dll.write_bytes(pe_image(guid=GUID_A))
    text = report_in(b"Z:" + bytes(dll).replace(b"/", b"\\"),
                     "pe:00000000-00003000,rsds:%s-1" % GUID_B.hex())
    status, out, err = read(capsys, tmp_path, text)
    assert status == symbolize.MISMATCH


def two_module_report(path, identity):
    """A report whose fault lies in the module at `path` and whose caller
    lies in a second module, the harness, which the map lists last."""
    return ("Runtime error 216 at 0x7F0000001234\r\n  0x7F0000001234\r\n  0x555500002000\r\n"
            "\r\nModules:\r\n  0x7F0000000000 0x7F0000100000 %s %s\r\n"
            "  0x555500000000 0x55550000C000 build-id:aa /x/scan harness\r\n" % (
                identity, symbolize.escape(path)))


@needs_binutils
@pytest.mark.parametrize("cut", ["  0x555500002000", "Modules:", "/x/scan harness", "scan"],
                         ids=["inside-the-report", "inside-the-map-header", "at-a-map-line",
                              "inside-a-map-line"])
def test_a_report_cut_short_says_so(capsys, tmp_path, program, cut):
    copy, identity = program
    text = two_module_report(bytes(copy), identity)
    text = text[:text.index(cut) + (3 if cut == "Modules:" else 0)]
    status, out, err = read(capsys, tmp_path, text)
    assert status == symbolize.CUT, err
    assert "cut short" in err and "no module map:" not in err
    # The caller in the module the map did not get to is named nowhere.
    assert all(" (in no module of the module map, which is " in line
               for line in out.splitlines() if line.startswith("  0x555500002000"))


@needs_binutils
def test_an_address_in_no_module_before_the_maps_last_lies_in_none(capsys, tmp_path, program):
    copy, identity = program
    text = ("Runtime error 216 at 0x00000010\r\n  0x00000010\r\n  0x7F0000001234\r\n\r\n"
            "Modules:\r\n  0x7F0000000000 0x7F0000100000 %s %s\r\n" % (
                identity, symbolize.escape(bytes(copy))))
    status, out, err = read(capsys, tmp_path, text)
    assert (status, err) == (0, "")
    assert "  0x00000010 unknown" in out.splitlines()


@needs_binutils
def test_a_report_without_a_map_is_read_against_the_installed_files_and_says_so(
        capsys, tmp_path):
    harness = tmp_path / "scanharness.exe"
    harness.write_bytes(pe_image())
    text = "Runtime error 216 at 0x140001010\r\n  0x140001010\r\n\r\n"
    status, out, err = read(capsys, tmp_path, text, "--harness", str(harness))
    assert status == symbolize.NO_MAP
    assert "the report has no module map" in err and "scanharness >report 2>&1" in err
    assert "  0x140001010 scanharness.exe+0x1010 (function unknown) (no line information) " \
           "(not verified: no module map)" in out.splitlines()


def test_text_shows_the_modules_own_function_then_what_was_inlined_into_it():
    module = symbolize.Module(0x1000, 0x2000, "engine.so", b"/e/engine.so", "build-id:aa",
                              symbols="engine.so")
    chain = [symbolize.Frame("memset", "/usr/include/bits/string_fortified.h", 59),
             symbolize.Frame("clear", "engines/e/util.h", 12),
             symbolize.Frame("ScanSingleFile", "engines/e/engine.cc", 275)]
    names = {(id(module), 0x1233): chain}
    record = symbolize.describe(symbolize.Address(3, 0x1234, True), [module], names, 216)
    assert symbolize.text_of(record) == (
        " engine.so+0x234 ScanSingleFile engines/e/engine.cc:275 (inlined: clear "
        "engines/e/util.h:12 > memset /usr/include/bits/string_fortified.h:59)")
    data = symbolize.json_of(record)
    assert (data["error"], data["function"], data["line"]) == (216, "memset", 59)
    assert data["outermost"] == {"function": "ScanSingleFile", "file": "engines/e/engine.cc",
                                 "line": 275}
    assert [f["function"] for f in data["inlined-by"]] == ["clear", "ScanSingleFile"]
    assert data["image"]["identity"] == "build-id:aa" and data["image"]["path"] == "/e/engine.so"

    outside = symbolize.describe(symbolize.Address(4, 0x10, False), [module], names)
    assert symbolize.json_of(outside)["address"] == "0x00000010"
    assert symbolize.text_of(outside) == " unknown"


def test_a_path_that_is_not_utf8_is_kept_in_its_printed_form():
    assert symbolize.path_fields(b"/x/\xff\\a") == {"path": None,
                                                    "path-printed": "/x/\udcff\\x5Ca"}


@needs_binutils
def test_a_record_without_a_report_is_read_on_its_own(capsys, tmp_path):
    # A death by SIGABRT; the modules' files are not on this machine, so
    # each frame has its module and offset, and the status says so.
    record = RECORD.replace("run-time error 216", "signal 6 (SIGABRT)")
    text = "Scanning using DLL x\r\n" + record + MODULES
    status, out, err = read(capsys, tmp_path, text, "--json")
    assert status == symbolize.MISSING
    assert "module engine.so: no file of it found" in err
    [line] = out.splitlines()
    crash = json.loads(line)["crash"]
    assert (crash["end"], crash["error"], crash["file"], crash["unwinding"]) == (
        "signal 6 (SIGABRT)", None, "a\\x0Ab", "unwind tables")
    assert crash["registers"]["rip"] == "0x00007F0000001234"
    [faulting, other] = crash["stacks"]
    assert (faulting["thread"], faulting["role"], other["role"]) == (7, "faulting", "other")
    assert [(f["address"], f["module"], f["offset"]) for f in faulting["frames"]] == [
        ("0x7F0000001234", "engine.so", 0x1234), ("0x7F0000001300", "engine.so", 0x1300),
        ("0x555500002000", "scan harness", 0x2000)]
    assert all(f["missing"] and not f["verified"] for f in faulting["frames"])

    status, out, err = read(capsys, tmp_path, text)
    assert status == symbolize.MISSING
    assert "    0x7F0000004000 engine.so+0x4000 (no file found)" in out.splitlines()


@needs_binutils
@pytest.mark.parametrize("stdout, stderr", [
    (STDOUT + RECORD + MODULES, None),
    (STDOUT, RECORD + MODULES),
    (STDOUT, REFUSAL + RECORD + MODULES),
], ids=["one-file", "stderr-apart", "stderr-apart-after-refusal"])
def test_the_record_follows_the_report(capsys, tmp_path, stdout, stderr):
    status, out, _ = read(capsys, tmp_path, stdout, modules=stderr)
    assert status == symbolize.MISSING
    lines = out.splitlines()
    # The report's lines, then the record's, each frame with its module.
    assert lines.index("Crash:") > lines.index("Runtime error 216 at 0x7F0000001234")
    assert "  end: run-time error 216" in lines and "  stacks: unwind tables" in lines
    assert "    0x555500002000 scan harness+0x2000 (no file found)" in lines
    assert lines.count("  0x7F0000001234 engine.so+0x1234 (no file found)") == 1

    status, out, _ = read(capsys, tmp_path, stdout, "--json", modules=stderr)
    objects = [json.loads(line) for line in out.splitlines()]
    assert [o.get("address", "crash") for o in objects] == [
        "0x7F0000001234", "0x555500002000", "crash"]
    assert [o.get("error") for o in objects[:2]] == [216, 216]
    assert objects[2]["crash"]["error"] == 216
    assert len(objects[2]["crash"]["stacks"][0]["frames"]) == 3


@needs_binutils
def test_a_text_without_report_or_record_is_refused(capsys, tmp_path):
    status, out, _ = read(capsys, tmp_path, "Scanning using DLL x\r\n" + MODULES)
    assert status == 1 and out == ""


def test_the_debug_folders_are_an_option_not_a_global(tmp_path, program):
    copy, identity = program
    build_id = identity.split(":")[1]
    filed = tmp_path / "debug" / ".build-id" / build_id[:2] / (build_id[2:] + ".debug")
    filed.parent.mkdir(parents=True)
    shutil.copy(copy, filed)
    assert symbolize.debug_file_for(build_id, [str(tmp_path / "debug")]) == str(filed)
    assert symbolize.debug_file_for(build_id, []) is None
    before = dict(vars(symbolize))
    symbolize.main(["--debug-dir", str(tmp_path / "debug"), str(tmp_path / "none")])
    assert {k: v for k, v in vars(symbolize).items() if not k.startswith("__")} == {
        k: v for k, v in before.items() if not k.startswith("__")}


def test_the_reader_reads_every_status_it_documents():
    # The statuses of the docstring, the manual page and the code agree.
    page = (pathlib.Path(__file__).resolve().parents[2] / "doc" /
            "scanharness-symbolize.1").read_text()
    section = page[page.index(".SH EXIT STATUS"):page.index(".SH ENVIRONMENT")]
    documented = {int(line.split()[1]) for line in section.splitlines()
                  if line.startswith(".B ") and line.split()[1].isdigit()}
    assert documented == set(range(9))
    doc = symbolize.__doc__ or ""
    assert all(os.linesep + "  %d  " % status in doc for status in range(9))


INLINED = r"""
static inline __attribute__((always_inline)) void clear(volatile char *p) {
  *p = 0;
}
int outer(volatile char *p) {
  clear(p);
  return 1;
}
"""


@needs_binutils
@pytest.mark.skipif(shutil.which("gcc") is None, reason="gcc is missing")
def test_an_inlined_fault_shows_the_modules_own_function_first(capsys, tmp_path):
    # A fault in code inlined into the module's own function: the line names
    # that function and its line, then the inlined one.
    source = tmp_path / "engine.c"
    source.write_text(INLINED)
    library = tmp_path / "engine.so"
    subprocess.run(["gcc", "-O2", "-g", "-shared", "-fPIC", "-Wl,--build-id", "-o",
                    str(library), str(source)], check=True)
    symbols = subprocess.run(["nm", str(library)], capture_output=True, text=True,
                             check=True).stdout
    start = int(next(line.split()[0] for line in symbols.splitlines()
                     if line.endswith(" outer")), 16)
    chains = subprocess.run(["addr2line", "-i", "-f", "-e", str(library)] +
                            ["0x%x" % (start + i) for i in range(8)],
                            capture_output=True, text=True, check=True).stdout
    assert "clear" in chains
    # The first instruction of outer is the inlined store.
    text = report_in(bytes(library), symbolize.identity_of(library.read_bytes()), offset=start)
    status, out, err = read(capsys, tmp_path, text)
    assert (status, err) == (0, "")
    line = out.splitlines()[1]
    assert line.startswith("  0x%X engine.so+0x%x outer " % (0x7F0000000000 + start, start))
    assert "engine.c:6 (inlined: clear " in line and "engine.c:3)" in line

    status, out, _ = read(capsys, tmp_path, text, "--json")
    record = json.loads(out)
    assert (record["function"], record["line"]) == ("clear", 3)
    assert record["outermost"]["function"] == "outer" and record["outermost"]["line"] == 6
    assert [f["function"] for f in record["inlined-by"]] == ["outer"]
