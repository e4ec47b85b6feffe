"""scanharness-symbolize: maps the addresses of a scanharness run-time error
report, and the stack frames of its crash record, to module, function and
source line. See scanharness-symbolize(1).

    scanharness-symbolize [--modules FILE] [--search DIR]... [--debug-dir DIR]...
                          [--harness PROGRAM] [--json] [REPORT]

It reads the report (a file, or standard input) and writes it again with,
after each address, the module and offset, the function and, where debug
information exists, the source file and line. A crash record on standard
error (the file being scanned, the cause, the registers, every thread's
stack) is read the same way, each frame named; a run that died by a signal
has a record and no report, and the record is read on its own.

Where the modules lie comes from the module map that the harness writes to
standard error after every report (one file holding both, as
`scanharness >out 2>&1` gives, or --modules FILE). Each module's file is
checked against the identity in the map (the GNU build ID; the PE time stamp,
size and CodeView record), and no function is named from a file that does
not match. Debug information may lie in a separate file found by build ID
under /usr/lib/debug/.build-id/, where the system's debug packages put it.

Without a module map (a report from an older harness, or without its
standard error), the layout is learnt as before: Linux runs must have been
made with address-space randomisation off (setarch -R), and the same
program is started in the loader's trace mode; Windows builds are read at
the image bases that their PE headers name.

Exit status: 0 every address that lies in a module was read; 1 the report
could not be read or holds neither a report nor a crash record; 2 wrong
usage; 3 a module's file did not match the module map (its functions are
not named); 4 no address of the report or its crash record lies in a module
known here.
"""
import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys
from typing import Any

NAME = "scanharness-symbolize"
REPORT_HEAD = re.compile(r"^Runtime error (\d+) at (0x[0-9A-Fa-f]+)$")
ADDRESS_LINE = re.compile(r"^  (0x[0-9A-Fa-f]+)$")
MODULE_LINE = re.compile(r"^  (0x[0-9A-Fa-f]+) (0x[0-9A-Fa-f]+) (\S+) (.+)$")
CRASH_FIELD = re.compile(r"^  (end|call|file|cause|registers|stacks): (.*)$")
THREAD_LINE = re.compile(r"^  thread (\d+) \(([^)]*)\):$")
FRAME_LINE = re.compile(r"^    (0x[0-9A-Fa-f]+)$")
DEBUG_ROOTS = ["/usr/lib/debug"]


class ReaderError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


# --- The report and its module map -----------------------------------------

def parse_text(text):
    """The reports and the module map in `text`.

    Returns (lines, reports, modules): the text's lines (without line ends),
    the reports as lists of (line index, address, is_return_address), and the
    module map as a list of dicts (start, end, identity, path)."""
    lines = [line[:-1] if line.endswith("\r") else line for line in text.split("\n")]
    if lines and lines[-1] == "":
        lines.pop()
    reports: list[dict[str, Any]] = []
    modules: list[dict[str, Any]] = []
    current: dict[str, Any] | None = None
    in_map = False
    for index, line in enumerate(lines):
        head = REPORT_HEAD.match(line)
        if head:
            current = {"code": int(head.group(1)), "addresses": []}
            reports.append(current)
            in_map = False
            continue
        if current is not None:
            address = ADDRESS_LINE.match(line)
            if address:
                # The first address line is the faulting instruction; the
                # rest are return locations.
                current["addresses"].append(
                    (index, int(address.group(1), 16), bool(current["addresses"])))
                continue
            current = None
        if line == "Modules:":
            in_map = True
            continue
        if in_map:
            module = MODULE_LINE.match(line)
            if module:
                modules.append({"start": int(module.group(1), 16), "end": int(module.group(2), 16),
                                "identity": module.group(3), "path": unescape(module.group(4))})
                continue
            in_map = False
    return lines, reports, modules


def parse_crashes(lines: list[str]) -> list[dict]:
    """The crash records among `lines`: what the harness writes on standard
    error before the module map when a fault or a signal ends the run.

    Each is a dict: "first" and "last" (the indexes of its "Crash:" line and
    of its last line), the fields "end", "call", "file", "cause",
    "registers" and "unwinding" (the "stacks:" line), each None when absent,
    and "threads", each a dict (thread, role, frames) whose frames are
    (line index, address, is_return_address) as a report's are."""
    crashes: list[dict[str, Any]] = []
    current: dict[str, Any] | None = None
    for index, line in enumerate(lines):
        if line == "Crash:":
            current = {"first": index, "last": index, "end": None, "call": None, "file": None,
                       "cause": None, "registers": None, "unwinding": None, "threads": []}
            crashes.append(current)
            continue
        if current is None:
            continue
        field = CRASH_FIELD.match(line)
        thread = THREAD_LINE.match(line)
        frame = FRAME_LINE.match(line)
        if field and not current["threads"]:
            current["unwinding" if field.group(1) == "stacks" else field.group(1)] = field.group(2)
        elif thread:
            current["threads"].append({"thread": int(thread.group(1)), "role": thread.group(2),
                                       "frames": []})
        elif frame and current["threads"]:
            # The first frame of a thread is where it is; the rest are
            # return locations.
            frames = current["threads"][-1]["frames"]
            frames.append((index, int(frame.group(1), 16), bool(frames)))
        else:
            current = None
            continue
        current["last"] = index
    return crashes


def registers_of(text: str | None) -> dict[str, str] | None:
    """A record's "registers" field as {name: value as written}."""
    if text is None:
        return None
    words = text.split()
    return dict(zip(words[0::2], words[1::2]))


def unescape(printed):
    """A printed path back to its bytes (as a str of the file system's
    encoding): "\\xHH" is the byte HH."""
    out = bytearray()
    i = 0
    raw = printed.encode("utf-8", "surrogateescape")
    while i < len(raw):
        if raw[i:i + 2] == b"\\x" and re.fullmatch(rb"[0-9A-F]{2}", raw[i + 2:i + 4] or b""):
            out.append(int(raw[i + 2:i + 4], 16))
            i += 4
        else:
            out.append(raw[i])
            i += 1
    return out.decode("utf-8", "surrogateescape")


def local_path(path):
    """A module path as this machine reaches it: Windows paths of Wine's Z:
    drive are the host's own; other drive paths have no place here."""
    if re.match(r"^[A-Za-z]:\\", path):
        if path[0] in "Zz":
            return path[2:].replace("\\", "/")
        return None
    return path


# --- Files: ELF and PE identities and layouts ------------------------------

def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def elf_info(data):
    """(build ID hex or None, first loadable segment's page-aligned address,
    has debug sections, the end of its loadable segments) of an ELF file's
    bytes; None when not ELF."""
    if data[:4] != b"\x7fELF":
        return None
    is64 = data[4] == 2
    end = "<" if data[5] == 1 else ">"
    if is64:
        phoff, shoff = struct.unpack_from(end + "QQ", data, 32)
        phentsize, phnum, shentsize, shnum, shstrndx = struct.unpack_from(end + "HHHHH", data, 54)
    else:
        phoff, shoff = struct.unpack_from(end + "II", data, 28)
        phentsize, phnum, shentsize, shnum, shstrndx = struct.unpack_from(end + "HHHHH", data, 42)
    first_load = None
    extent = 0
    for i in range(phnum):
        at = phoff + i * phentsize
        if is64:
            p_type, _, _, p_vaddr, _, _, p_memsz, p_align = struct.unpack_from(
                end + "IIQQQQQQ", data, at)
        else:
            p_type, _, p_vaddr, _, _, p_memsz, _, p_align = struct.unpack_from(
                end + "IIIIIIII", data, at)
        if p_type == 1:
            if first_load is None:
                first_load = p_vaddr & ~((p_align or 1) - 1)
            extent = max(extent, p_vaddr + p_memsz)
    sections = []
    for i in range(shnum):
        at = shoff + i * shentsize
        if is64:
            name, s_type, _, _, offset, size = struct.unpack_from(end + "IIQQQQ", data, at)
        else:
            name, s_type, _, _, offset, size = struct.unpack_from(end + "IIIIII", data, at)
        sections.append((name, s_type, offset, size))
    names = sections[shstrndx] if 0 <= shstrndx < len(sections) else None

    def section_name(entry):
        if names is None:
            return ""
        start = names[2] + entry[0]
        return data[start:data.index(b"\0", start)].decode("ascii", "replace")

    build_id = None
    has_debug = False
    for entry in sections:
        if section_name(entry) == ".debug_info" and entry[1] != 8:  # not NOBITS
            has_debug = True
        if entry[1] != 7 or build_id is not None:  # SHT_NOTE
            continue
        at, stop = entry[2], entry[2] + entry[3]
        while at + 12 <= stop:
            namesz, descsz, n_type = struct.unpack_from(end + "III", data, at)
            name_at = at + 12
            desc_at = name_at + ((namesz + 3) & ~3)
            if n_type == 3 and data[name_at:name_at + namesz] == b"GNU\0":
                build_id = data[desc_at:desc_at + descsz].hex()
                break
            at = desc_at + ((descsz + 3) & ~3)
    return build_id, first_load or 0, has_debug, extent


def pe_info(data):
    """(identity as the module map writes it, image base, is 32-bit, image
    size) of a PE file's bytes; None when not PE."""
    if data[:2] != b"MZ":
        return None
    nt = struct.unpack_from("<I", data, 0x3C)[0]
    if data[nt:nt + 4] != b"PE\0\0":
        return None
    machine, sections, stamp = struct.unpack_from("<HHI", data, nt + 4)
    optional_size = struct.unpack_from("<H", data, nt + 20)[0]
    opt = nt + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    is32 = magic == 0x10B
    image_base = struct.unpack_from("<I", data, opt + 28)[0] if is32 else \
        struct.unpack_from("<Q", data, opt + 24)[0]
    size_of_image = struct.unpack_from("<I", data, opt + 56)[0]
    directories = opt + (96 if is32 else 112)
    debug_rva, debug_size = struct.unpack_from("<II", data, directories + 6 * 8)
    identity = "pe:%08X-%08X" % (stamp, size_of_image)
    table = opt + optional_size

    def file_offset(rva):
        for i in range(sections):
            at = table + i * 40
            vsize, vaddr, raw_size, raw_at = struct.unpack_from("<IIII", data, at + 8)
            if vaddr <= rva < vaddr + max(vsize, raw_size):
                return raw_at + rva - vaddr
        return None

    if debug_rva and debug_size:
        at = file_offset(debug_rva)
        for i in range(debug_size // 28 if at is not None else 0):
            d_type, d_size, _, raw_at = struct.unpack_from("<IIII", data, at + i * 28 + 12)
            if d_type == 2 and d_size >= 24 and data[raw_at:raw_at + 4] == b"RSDS":
                age = struct.unpack_from("<I", data, raw_at + 20)[0]
                identity += ",rsds:%s-%X" % (data[raw_at + 4:raw_at + 20].hex(), age)
                break
    return identity, image_base, is32, size_of_image


def identity_of(data):
    elf = elf_info(data)
    if elf is not None:
        return "build-id:" + (elf[0] or "none")
    pe = pe_info(data)
    return pe[0] if pe is not None else None


def debug_file_for(build_id):
    """The separate debug file of a build ID, where the system's debug
    packages install it, when it is there and has that build ID."""
    if not build_id or len(build_id) < 3:
        return None
    for root in DEBUG_ROOTS:
        candidate = os.path.join(root, ".build-id", build_id[:2], build_id[2:] + ".debug")
        try:
            info = elf_info(read_file(candidate))
        except OSError:
            continue
        if info is not None and info[0] == build_id:
            return candidate
    return None


# --- Modules ---------------------------------------------------------------

class Module:
    """A module of the run: where it lay, and the file read for its names."""

    def __init__(self, start, end, name, symbols=None, to_file=0, underscore=False,
                 refused=None, missing=None):
        self.start, self.end, self.name = start, end, name
        self.symbols = symbols      # the file addr2line reads, or None
        self.to_file = to_file      # added to (address - start) for addr2line
        self.underscore = underscore
        self.refused = refused      # why the file found was not used, or None
        self.missing = missing      # where its file was looked for in vain, or None


def module_from_map(entry, search):
    """A module of the map, with the first file found that matches its
    identity; a refused module when files were found and none matched."""
    path = local_path(entry["path"])
    base = re.split(r"[\\/]", entry["path"])[-1]
    candidates = ([path] if path else []) + [os.path.join(d, base) for d in search]
    looked, mismatched = [], []
    for candidate in candidates:
        looked.append(candidate)
        try:
            data = read_file(candidate)
        except OSError:
            continue
        identity = identity_of(data)
        if identity != entry["identity"]:
            mismatched.append("%s is %s" % (candidate, identity))
            continue
        elf = elf_info(data)
        if elf is not None:
            symbols = candidate
            if not elf[2]:
                symbols = debug_file_for(elf[0]) or candidate
            return Module(entry["start"], entry["end"], base, symbols, elf[1])
        _, image_base, is32, _ = pe_info(data)
        return Module(entry["start"], entry["end"], base, candidate, image_base, is32)
    if mismatched:
        why = "its file does not match the module map (%s): %s" % (
            entry["identity"], "; ".join(mismatched))
        return Module(entry["start"], entry["end"], base, refused=why)
    where = (", ".join(looked) if looked
             else "nowhere: %s is no path of this machine" % entry["path"])
    return Module(entry["start"], entry["end"], base,
                  missing="no file of it found (looked %s); --search DIR names a folder that "
                          "holds it" % ("at " + where if looked else where))


def modules_from_trace(harness):
    """The layout of a run made with randomisation off: the same program in
    the loader's trace mode, which loads every module and runs none of their
    code."""
    try:
        trace = subprocess.run(["setarch", "-R", "env", "LD_TRACE_LOADED_OBJECTS=1",
                                "LD_SHOW_AUXV=1", harness], capture_output=True, text=True,
                               check=True).stdout
    except (OSError, subprocess.CalledProcessError) as error:
        raise ReaderError(1, "the loader could not trace %s: %s" % (harness, error))
    modules = []
    entry = re.search(r"^AT_ENTRY:\s+(0x[0-9a-f]+)", trace, re.M)
    data = read_file(harness)
    elf = elf_info(data)
    if entry and elf is not None:
        file_entry = struct.unpack_from("<Q", data, 24)[0]
        bias = int(entry.group(1), 16) - file_entry
        modules.append(elf_module(harness, bias))
    for match in re.finditer(r"^\t(?:\S+ => )?(/\S+) \((0x[0-9a-f]+)\)$", trace, re.M):
        if os.path.isfile(match.group(1)):
            modules.append(elf_module(match.group(1), int(match.group(2), 16)))
    return modules


def elf_module(path, bias):
    """An ELF file loaded at `bias`, spanning its loadable segments."""
    build_id, first_load, has_debug, extent = elf_info(read_file(path))
    symbols = path if has_debug else (debug_file_for(build_id) or path)
    return Module(bias + first_load, bias + extent, os.path.basename(path), symbols, first_load)


def modules_at_image_bases(harness):
    """A Windows build: the program and the DLLs beside it, at the image
    bases that their headers name."""
    folder = os.path.dirname(harness) or "."
    files = [harness] + sorted(os.path.join(folder, f) for f in os.listdir(folder)
                               if f.lower().endswith(".dll"))
    modules = []
    for path in files:
        pe = pe_info(read_file(path))
        if pe is None:
            continue
        _, image_base, is32, size = pe
        modules.append(Module(image_base, image_base + size, os.path.basename(path), path,
                              image_base, is32))
    return modules


# --- Names -----------------------------------------------------------------

def symbolize(module, lookups):
    """{lookup address: [(function, file, line), ...]} for run-time addresses
    in `module`, innermost first (inlined calls before their callers)."""
    file_addresses = {a: a - module.start + module.to_file for a in lookups}
    command = ["addr2line", "-a", "-f", "-C", "-i", "-e", module.symbols]
    command += ["0x%x" % f for f in file_addresses.values()]
    output = subprocess.run(command, capture_output=True, text=True, check=False).stdout
    frames_of: dict[int, list[tuple[str | None, str | None, int | None]]] = {}
    current = None
    lines = output.splitlines()
    i = 0
    while i < len(lines):
        if re.fullmatch(r"0x[0-9a-f]+", lines[i]):
            current = frames_of.setdefault(int(lines[i], 16), [])
            i += 1
            continue
        function = lines[i]
        location = lines[i + 1] if i + 1 < len(lines) else "??:0"
        i += 2
        if module.underscore and function.startswith("Z"):
            function = subprocess.run(["c++filt", "_" + function], capture_output=True,
                                      text=True, check=False).stdout.strip() or function
        file, _, line = location.rpartition(":")
        line = line.split(" ")[0]
        frame = (None if function == "??" else function,
                 None if file in ("??", "") else file,
                 int(line) if line.isdigit() and line != "0" else None)
        if current is not None:
            current.append(frame)
    result = {a: frames_of.get(f, []) for a, f in file_addresses.items()}
    unnamed = [a for a, frames in result.items() if not frames or frames[0][0] is None]
    if unnamed:
        symbols = symbol_table(module.symbols)
        for a in unnamed:
            name = nearest_symbol(symbols, file_addresses[a])
            if name is not None:
                result[a] = [(name, None, None)]
    return result


def symbol_table(path):
    """The code symbols of a file, sorted by address, for files whose debug
    information is gone but whose symbol table is kept (addr2line reads
    only debug information in Windows files)."""
    out = subprocess.run(["nm", "-C", "--defined-only", path], capture_output=True, text=True,
                         check=False).stdout
    symbols = []
    for line in out.splitlines():
        fields = line.split(" ", 2)
        if len(fields) == 3 and fields[1] in "TtWw" and re.fullmatch(r"[0-9a-f]+", fields[0]):
            symbols.append((int(fields[0], 16), fields[2]))
    symbols.sort()
    return symbols


def nearest_symbol(symbols, file_address):
    low, high = 0, len(symbols)
    while low < high:
        middle = (low + high) // 2
        if symbols[middle][0] <= file_address:
            low = middle + 1
        else:
            high = middle
    return symbols[low - 1][1] if low > 0 else None


def describe(address, is_return, modules, names):
    """The record of one address: its module, offset, function and place."""
    # As the report writes it: upper-case, at least eight digits.
    record: dict[str, Any] = {
        "address": "0x%08X" % address, "module": None, "offset": None, "function": None,
        "file": None, "line": None, "inlined-by": []}
    for module in modules:
        if module.start <= address < module.end:
            record["module"] = module.name
            record["offset"] = address - module.start
            if module.refused is not None:
                record["refused"] = True
            elif module.missing is not None:
                record["missing"] = True
            else:
                frames = names.get((id(module), address - (1 if is_return else 0)), [])
                if frames:
                    record["function"], record["file"], record["line"] = frames[0]
                    record["inlined-by"] = [{"function": f, "file": s, "line": n}
                                            for f, s, n in frames[1:]]
            break
    return record


def text_of(record):
    if record["module"] is None:
        return " unknown"
    text = " %s+0x%x" % (record["module"], record["offset"])
    if record.get("refused"):
        return text + " (file does not match the module map)"
    if record.get("missing"):
        return text + " (no file found)"
    text += " " + (record["function"] or "(function unknown)")
    if record["file"]:
        text += " %s:%s" % (record["file"], record["line"] or "?")
    else:
        text += " (no line information)"
    return text


def crash_object(crash: dict, records: dict[int, dict]) -> dict:
    """The JSON object of a crash record: its fields, and each thread's
    frames as the records of their addresses."""
    return {"end": crash["end"], "call": crash["call"], "file": crash["file"],
            "cause": crash["cause"], "registers": registers_of(crash["registers"]),
            "unwinding": crash["unwinding"],
            "stacks": [{"thread": thread["thread"], "role": thread["role"],
                        "frames": [records[index] for index, _, _ in thread["frames"]]}
                       for thread in crash["threads"]]}


# --- The program -----------------------------------------------------------

def read(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog=NAME, description="Reads a scanharness report.")
    parser.add_argument("report", nargs="?", default="-",
                        help="the report (default: standard input)")
    parser.add_argument("--modules", metavar="FILE", help="the module map, when not in REPORT")
    parser.add_argument("--search", metavar="DIR", action="append", default=[],
                        help="a folder to look for the modules' files in (repeatable)")
    parser.add_argument("--harness", metavar="PROGRAM",
                        help="without a module map: the program that made the report")
    parser.add_argument("--debug-dir", metavar="DIR", action="append", default=[],
                        help="a folder of separate debug files by build ID, looked at before "
                             "/usr/lib/debug (repeatable)")
    parser.add_argument("--json", action="store_true", help="one JSON object per address")
    args = parser.parse_args(argv)
    DEBUG_ROOTS[:0] = args.debug_dir

    for tool in ("addr2line", "nm"):
        if shutil.which(tool) is None:
            raise ReaderError(1, "%s is missing (package binutils)" % tool)
    try:
        raw = sys.stdin.buffer.read() if args.report == "-" else read_file(args.report)
        text = raw.decode("utf-8", "surrogateescape")
    except OSError as error:
        raise ReaderError(1, "cannot read the report %s: %s" % (args.report, error.strerror))
    lines, reports, modules_map = parse_text(text)
    crashes = parse_crashes(lines)
    nothing = ReaderError(1, "%s holds no run-time error report (a line \"Runtime error N at "
                             "0x...\" and its address lines) and no crash record (a line "
                             "\"Crash:\" and its fields)" % (
                                 "standard input" if args.report == "-" else args.report))
    if not reports and not crashes and not args.modules:
        raise nothing
    if args.modules:
        try:
            map_lines, _, modules_map = parse_text(read_file(args.modules).decode(
                "utf-8", "surrogateescape"))
        except OSError as error:
            raise ReaderError(1, "cannot read the module map %s: %s" % (
                args.modules, error.strerror))
        if not modules_map:
            raise ReaderError(1, "%s holds no module map (a line \"Modules:\" and its module "
                                 "lines)" % args.modules)
        if not crashes:
            # Standard error kept apart holds the crash record before the
            # map: it is written after the report's text.
            for crash in parse_crashes(map_lines):
                lines += map_lines[crash["first"]:crash["last"] + 1]
            crashes = parse_crashes(lines)
        if not reports and not crashes:
            raise nothing

    if modules_map:
        search = list(args.search)
        if args.harness:
            search.append(os.path.dirname(os.path.abspath(args.harness)))
        modules = [module_from_map(entry, search) for entry in modules_map]
        how = "the module map"
    else:
        harness = args.harness or shutil.which("scanharness")
        if not harness:
            raise ReaderError(2, "the report holds no module map and there is no scanharness on "
                                 "PATH; name the program with --harness")
        if not os.path.isfile(harness):
            raise ReaderError(2, "%s: no such file" % harness)
        modules = modules_at_image_bases(harness) if read_file(harness)[:2] == b"MZ" else \
            modules_from_trace(harness)
        how = "a run of %s without address-space randomisation" % harness

    # Every address line: the reports' and the crash records' frames.
    addresses = [a for report in reports for a in report["addresses"]] + [
        a for crash in crashes for thread in crash["threads"] for a in thread["frames"]]
    names = {}
    for module in modules:
        if module.refused is not None or module.missing is not None or module.symbols is None:
            continue
        lookups = {address - (1 if is_return else 0) for _, address, is_return in addresses
                   if module.start <= address < module.end}
        if lookups:
            for lookup, frames in symbolize(module, sorted(lookups)).items():
                names[(id(module), lookup)] = frames

    records = {}
    for index, address, is_return in addresses:
        records[index] = describe(address, is_return, modules, names)

    out = sys.stdout
    if args.json:
        # One object per report address, and one per crash record, in the
        # order of the text.
        objects = {index: records[index] for report in reports
                   for index, _, _ in report["addresses"]}
        objects.update((crash["first"], {"crash": crash_object(crash, records)})
                       for crash in crashes)
        for index in sorted(objects):
            out.write(json.dumps(objects[index]) + "\n")
    else:
        for index, line in enumerate(lines):
            out.write(line + (text_of(records[index]) if index in records else "") + "\n")
    out.flush()

    refused = [m for m in modules if m.refused is not None and
               any(r.get("refused") and r["module"] == m.name for r in records.values())]
    for module in refused:
        print("%s: module %s: %s; its functions are not named" % (
            NAME, module.name, module.refused),
              file=sys.stderr)
    for module in modules:
        if module.missing is not None and any(
                r.get("missing") and r["module"] == module.name for r in records.values()):
            print("%s: module %s: %s" % (NAME, module.name, module.missing), file=sys.stderr)
    # A crash record whose stacks hold no frame has nothing to look up.
    if (records or not crashes) and all(r["module"] is None for r in records.values()):
        advice = ("make the report with its module map (scanharness >report 2>&1) and read that"
                  if not modules_map else
                  "the module map names no module that holds these addresses")
        if not modules_map:
            advice += ", or make it with address-space randomisation off (setarch -R scanharness)"
        raise ReaderError(4, "no address of the %s lies in a module known from %s: %s" % (
            "report or its crash record" if crashes else "report", how, advice))
    return 3 if refused else 0


def main(argv: list[str] | None = None) -> int:
    """The program: its exit status, with each error on standard error."""
    try:
        return read(sys.argv[1:] if argv is None else argv)
    except ReaderError as error:
        print("%s: %s" % (NAME, error), file=sys.stderr)
        return error.status
    except BrokenPipeError:
        return 1
