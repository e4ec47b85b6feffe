"""scanharness-symbolize: maps the addresses of a scanharness run-time error
report, and the stack frames of its crash record, to module, function and
source line. See scanharness-symbolize(1).

    scanharness-symbolize [--modules FILE] [--search DIR]... [--debug-dir DIR]...
                          [--harness PROGRAM] [--json] [REPORT]

It reads the report (a file, or standard input) and writes it again with,
after each address, the module and offset, the function and, where debug
information exists, the source file and line: the function of the module's
own code that holds the address, then the functions inlined into it down to
the innermost. A crash record on standard error (the file being scanned,
the cause, the registers, every thread's stack) is read the same way, each
frame named; a run that died by a signal has a record and no report, and
the record is read on its own.

Where the modules lie comes from the module map that the harness writes to
standard error after every report (one file holding both, as
`scanharness >out 2>&1` gives, or --modules FILE). Each module's file is
checked against the identity in the map (the GNU build ID; for PE images
the CodeView signature and age, and the image size), and no function is
named from a file that does not match. A module's file is looked for where
the map names it, then in each --search folder by its name and by its build
ID (a module shown "(deleted)" or loaded from a memfd has no file of its
own left). Debug information may lie in a separate file found by build ID
under /usr/lib/debug/.build-id/, where the system's debug packages put it.

Without a module map (a report from an older harness, or without its
standard error), the layout is learnt from the files installed now: Linux
runs must have been made with address-space randomisation off (setarch -R),
and the same program is started in the loader's trace mode; Windows builds
are read at the image bases that their PE headers name. Nothing then shows
that those files are the ones that ran.

Every address that the reader cannot verify is said so on its line and on
standard error, with what to do, and makes the exit status non-zero:

  0  every address was read from a file that matches the module map (or
     lies in no module, by a map that is whole)
  1  the report could not be read, holds neither a report nor a crash
     record, or a tool is missing
  2  wrong usage, or no program for a report without a module map
  3  a module's file does not match the module map (another build in
     place): its functions are not named
  4  no address lies in a module known here
  5  a module's file was not found (not at its path, nor under --search by
     name or build ID): its functions are not named
  6  the output is cut short (inside the report, inside the module map or
     its header): the addresses the map does not cover are not named
  7  the report has no module map: the addresses were read against the
     files installed now, which nothing shows are the ones that ran
  8  a module has no identity (no build ID, no CodeView record): its file
     was read, but nothing shows it is the one that ran

When several apply, the status is the lowest of 3, 5, 6, 7 and 8.
"""
import argparse
import dataclasses
import json
import os
import re
import shutil
import struct
import subprocess
import sys
from dataclasses import dataclass, field
from typing import Any, Iterable

NAME = "scanharness-symbolize"
REPORT_HEAD = re.compile(r"^Runtime error (\d+) at (0x[0-9A-Fa-f]+)$")
ADDRESS_LINE = re.compile(r"^  (0x[0-9A-Fa-f]+)$")
MODULE_LINE = re.compile(r"^  (0x[0-9A-Fa-f]+) (0x[0-9A-Fa-f]+) (\S+) (.+)$")
CRASH_FIELD = re.compile(r"^  (end|call|file|cause|registers|stacks): (.*)$")
THREAD_LINE = re.compile(r"^  thread (\d+) \(([^)]*)\):$")
FRAME_LINE = re.compile(r"^    (0x[0-9A-Fa-f]+)$")
RUNTIME_END = re.compile(r"^run-time error (\d+)$")
ESCAPE = re.compile(rb"\\x([0-9A-F]{2})")
SYSTEM_DEBUG_ROOT = "/usr/lib/debug"
MAP_HEAD = "Modules:"
DELETED = b" (deleted)"

# The exit statuses of frames that cannot be verified, from the most to the
# least telling: the lowest present is the program's.
MISMATCH, NOTHING_KNOWN, MISSING, CUT, NO_MAP, NO_IDENTITY = 3, 4, 5, 6, 7, 8


class ReaderError(Exception):
    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


# --- The records of a report ------------------------------------------------

@dataclass
class Address:
    """One address line: of a report, or a frame of a crash record."""
    index: int          # its line in the text
    address: int
    is_return: bool     # a return location (a caller), not where it was


@dataclass
class Report:
    code: int
    addresses: list[Address] = field(default_factory=list)
    closed: bool = False    # ended by its empty line


@dataclass
class Thread:
    thread: int
    role: str
    frames: list[Address] = field(default_factory=list)


@dataclass
class CrashRecord:
    first: int          # the index of its "Crash:" line
    last: int           # the index of its last line
    end: str | None = None
    call: str | None = None
    file: str | None = None
    cause: str | None = None
    registers: str | None = None
    unwinding: str | None = None
    threads: list[Thread] = field(default_factory=list)


@dataclass
class MapEntry:
    """One line of a module map."""
    start: int
    end: int
    identity: str
    path: bytes         # the path's bytes, its escapes undone
    printed: str        # the path as the map writes it


@dataclass
class Text:
    """A report's text: its lines, the reports, the module map, and where it
    is cut short."""
    lines: list[str]
    reports: list[Report]
    modules: list[MapEntry]
    has_map: bool = False
    map_ends_text: bool = False
    cut: str | None = None  # where the text is cut short, or None


@dataclass
class Frame:
    """One function of an address's inline chain."""
    function: str | None
    file: str | None
    line: int | None


@dataclass
class Module:
    """A module of the run: where it lay, and the file read for its names.

    `problem` says why its addresses are not verified (None when they are);
    `status` is the exit status that goes with it; `named` whether its
    functions are named all the same (from a file that may be another)."""
    start: int
    end: int
    name: str
    path: bytes | None = None
    identity: str | None = None
    file: str | None = None             # the file that matched, or was read
    symbols: str | None = None          # the file addr2line reads
    to_file: int = 0                    # added to (address - start) for addr2line
    underscore: bool = False
    problem: str | None = None
    status: int = 0
    named: bool = True


@dataclass
class AddressRecord:
    """What is known of one address."""
    address: int
    error: int | None = None            # the report's run-time error
    module: Module | None = None
    chain: list[Frame] = field(default_factory=list)    # innermost first
    unmapped: str | None = None     # why an address in no module of the map is not verified


# --- The report and its module map -----------------------------------------

def unescape(printed: str) -> bytes:
    """A printed path back to its bytes: "\\xHH" (upper-case hex) is the byte
    HH, every other byte is itself, on every platform."""
    raw = printed.encode("utf-8", "surrogateescape")
    return ESCAPE.sub(lambda match: bytes([int(match.group(1), 16)]), raw)


def printed_bytes(name: bytes) -> bytes:
    """How the harness prints a name or a path: 0x00-0x1F, 0x7F and the
    backslash as \\xHH, every other byte as it is."""
    out = bytearray()
    for byte in name:
        if byte < 0x20 or byte == 0x7F or byte == 0x5C:
            out += b"\\x%02X" % byte
        else:
            out.append(byte)
    return bytes(out)


def escape(path: bytes) -> str:
    """A path as the harness prints it (the inverse of `unescape`)."""
    return printed_bytes(path).decode("utf-8", "surrogateescape")


def parse_text(text: str) -> Text:
    """The reports and the module map in `text`, and whether the text is cut
    short inside a report or the map (a last line without its line end, a
    report without its empty line)."""
    torn = text != "" and not text.endswith("\n")
    lines = [line[:-1] if line.endswith("\r") else line for line in text.split("\n")]
    if lines and lines[-1] == "":
        lines.pop()
    result = Text(lines, [], [])
    current: Report | None = None
    in_map = False
    for index, line in enumerate(lines):
        last = index == len(lines) - 1
        if last and torn:
            if current is not None:
                result.cut = "inside the report"
                break
            if MAP_HEAD.startswith(line) and line:
                result.cut = "inside the module map's header"
                result.has_map = True
                break
            if in_map:
                result.cut = "inside the module map"
                result.map_ends_text = True
                break
        head = REPORT_HEAD.match(line)
        if head:
            current = Report(int(head.group(1)))
            result.reports.append(current)
            in_map = False
            continue
        if current is not None:
            address = ADDRESS_LINE.match(line)
            if address:
                # The first address line is the faulting instruction; the
                # rest are return locations.
                current.addresses.append(
                    Address(index, int(address.group(1), 16), bool(current.addresses)))
                continue
            # A report ends with its empty line; one that stops before it
            # lost its last lines (its own write failed, the run was
            # killed).
            current.closed = line == ""
            if not current.closed and result.cut is None:
                result.cut = "inside the report"
            current = None
        if line == MAP_HEAD:
            in_map = True
            result.has_map = True
            result.map_ends_text = last
            continue
        if in_map:
            module = MODULE_LINE.match(line)
            if module:
                result.modules.append(MapEntry(
                    int(module.group(1), 16), int(module.group(2), 16), module.group(3),
                    unescape(module.group(4)), module.group(4)))
                result.map_ends_text = last
                continue
            in_map = False
    if current is not None and result.cut is None:
        result.cut = "inside the report"
    return result


def parse_crashes(lines: list[str]) -> list[CrashRecord]:
    """The crash records among `lines`: what the harness writes on standard
    error before the module map when a fault or a signal ends the run."""
    crashes: list[CrashRecord] = []
    current: CrashRecord | None = None
    for index, line in enumerate(lines):
        if line == "Crash:":
            current = CrashRecord(index, index)
            crashes.append(current)
            continue
        if current is None:
            continue
        found = CRASH_FIELD.match(line)
        thread = THREAD_LINE.match(line)
        frame = FRAME_LINE.match(line)
        if found and not current.threads:
            name = "unwinding" if found.group(1) == "stacks" else found.group(1)
            setattr(current, name, found.group(2))
        elif thread:
            current.threads.append(Thread(int(thread.group(1)), thread.group(2)))
        elif frame and current.threads:
            # The first frame of a thread is where it is; the rest are
            # return locations.
            frames = current.threads[-1].frames
            frames.append(Address(index, int(frame.group(1), 16), bool(frames)))
        else:
            current = None
            continue
        current.last = index
    return crashes


def registers_of(text: str | None) -> dict[str, str] | None:
    """A record's "registers" field as {name: value as written}."""
    if text is None:
        return None
    words = text.split()
    return dict(zip(words[0::2], words[1::2]))


def local_path(path: bytes) -> bytes | None:
    """A module path as this machine reaches it: Windows paths of Wine's Z:
    drive are the host's own; other drive paths have no place here."""
    if re.match(rb"^[A-Za-z]:\\", path):
        if path[:1] in b"Zz":
            return path[2:].replace(b"\\", b"/")
        return None
    return path


def base_name(path: bytes) -> bytes:
    """A module's file name: the last part of its path, without the
    " (deleted)" that Linux adds to a file removed since, and without the
    "memfd:" of a module loaded from memory."""
    if path.endswith(DELETED):
        path = path[:-len(DELETED)]
    # A backslash separates folders only in a Windows path; elsewhere it is
    # a byte of a name.
    name = re.split(rb"[\\/]" if re.match(rb"^[A-Za-z]:\\", path) else rb"/", path)[-1]
    return name[len(b"memfd:"):] if name.startswith(b"memfd:") else name


# --- Files: ELF and PE identities and layouts ------------------------------

def read_file(path: str | bytes) -> bytes:
    with open(path, "rb") as f:
        return f.read()


@dataclass
class ElfInfo:
    build_id: str | None
    first_load: int     # the first loadable segment's page-aligned address
    has_debug: bool
    extent: int         # the end of its loadable segments


def elf_info(data: bytes) -> ElfInfo | None:
    """What the reader needs of an ELF file's bytes; None when not ELF."""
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

    def section_name(entry: tuple[int, int, int, int]) -> str:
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
    return ElfInfo(build_id, first_load or 0, has_debug, extent)


@dataclass
class PeInfo:
    identity: str       # as the module map writes it
    image_base: int
    is32: bool
    size: int


def pe_info(data: bytes) -> PeInfo | None:
    """What the reader needs of a PE file's bytes; None when not PE."""
    if data[:2] != b"MZ":
        return None
    nt = struct.unpack_from("<I", data, 0x3C)[0]
    if data[nt:nt + 4] != b"PE\0\0":
        return None
    _, sections, stamp = struct.unpack_from("<HHI", data, nt + 4)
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

    def file_offset(rva: int) -> int | None:
        for i in range(sections):
            at = table + i * 40
            vsize, vaddr, raw_size, raw_at = struct.unpack_from("<IIII", data, at + 8)
            if vaddr <= rva < vaddr + max(vsize, raw_size):
                return raw_at + rva - vaddr
        return None

    at = file_offset(debug_rva) if debug_rva and debug_size else None
    entries = [at + i * 28 for i in range(debug_size // 28)] if at is not None else []
    for entry in entries:
        d_type, d_size, _, raw_at = struct.unpack_from("<IIII", data, entry + 12)
        if d_type == 2 and d_size >= 24 and data[raw_at:raw_at + 4] == b"RSDS":
            age = struct.unpack_from("<I", data, raw_at + 20)[0]
            identity += ",rsds:%s-%X" % (data[raw_at + 4:raw_at + 20].hex(), age)
            break
    return PeInfo(identity, image_base, is32, size_of_image)


def identity_of(data: bytes) -> str | None:
    elf = elf_info(data)
    if elf is not None:
        return "build-id:" + (elf.build_id or "none")
    pe = pe_info(data)
    return pe.identity if pe is not None else None


PE_IDENTITY = re.compile(
    r"^pe:([0-9A-Fa-f]+)-([0-9A-Fa-f]+)(?:,rsds:([0-9a-f]{32})-([0-9A-Fa-f]+))?$")


def compare_identities(mapped: str, found: str | None) -> str:
    """How a file's identity stands to the map's: "match", "mismatch", or
    "unidentified" when neither can tell (no build ID; a PE image without a
    CodeView record, whose time stamp a linker may leave 0 in every image).

    A PE image is its CodeView signature and age, and its size; the time
    stamp is not compared."""
    if found is None:
        return "mismatch"
    mapped_pe, found_pe = PE_IDENTITY.match(mapped), PE_IDENTITY.match(found)
    if mapped_pe and found_pe:
        if int(mapped_pe.group(2), 16) != int(found_pe.group(2), 16):
            return "mismatch"
        if mapped_pe.group(3) is None and found_pe.group(3) is None:
            return "unidentified"
        if mapped_pe.group(3) != found_pe.group(3) or mapped_pe.group(4) is None or \
                found_pe.group(4) is None or \
                int(mapped_pe.group(4), 16) != int(found_pe.group(4), 16):
            return "mismatch"
        return "match"
    if mapped == found == "build-id:none":
        return "unidentified"
    return "match" if mapped == found else "mismatch"


def debug_file_for(build_id: str | None, roots: Iterable[str]) -> str | None:
    """The separate debug file of a build ID, under `roots` as the system's
    debug packages file them, when it is there and has that build ID."""
    if not build_id or len(build_id) < 3:
        return None
    for root in roots:
        candidate = os.path.join(root, ".build-id", build_id[:2], build_id[2:] + ".debug")
        try:
            info = elf_info(read_file(candidate))
        except OSError:
            continue
        if info is not None and info.build_id == build_id:
            return candidate
    return None


def files_by_build_id(build_id: str, folders: Iterable[str]) -> list[str]:
    """The ELF files of `folders` (not their subfolders) whose build ID is
    `build_id`, and the file filed under it as DIR/.build-id/xx/rest."""
    found = []
    for folder in folders:
        filed = os.path.join(folder, ".build-id", build_id[:2], build_id[2:])
        names = [filed] if os.path.isfile(filed) else []
        try:
            names += [os.path.join(folder, name) for name in sorted(os.listdir(folder))]
        except OSError:
            continue
        for name in names:
            try:
                if not os.path.isfile(name):
                    continue
                with open(name, "rb") as f:
                    if f.read(4) != b"\x7fELF":
                        continue
                info = elf_info(read_file(name))
            except (OSError, struct.error, ValueError):
                continue
            if info is not None and info.build_id == build_id:
                found.append(name)
    return found


# --- Modules ---------------------------------------------------------------

@dataclass
class Options:
    """What the command line says about where files are."""
    search: list[str] = field(default_factory=list)
    debug_roots: list[str] = field(default_factory=lambda: [SYSTEM_DEBUG_ROOT])


def module_from_map(entry: MapEntry, options: Options) -> Module:
    """A module of the map, read from the first file found that matches its
    identity: at the map's path, then under --search by name and by build ID.
    A module without an identity is read from the first file found, marked
    so; one whose files all differ is refused; one without a file, missing."""
    name = os.fsdecode(base_name(entry.path))
    module = Module(entry.start, entry.end, name, entry.path, entry.identity)
    path = local_path(entry.path)
    candidates: list[str | bytes] = []
    if path:
        candidates.append(path)
        if path.endswith(DELETED):
            candidates.append(path[:-len(DELETED)])
    candidates += [os.path.join(os.fsencode(d), base_name(entry.path)) for d in options.search]
    if entry.identity.startswith("build-id:") and entry.identity != "build-id:none":
        candidates += files_by_build_id(entry.identity[len("build-id:"):], options.search)
    mismatched: list[str] = []
    unidentified: str | bytes | None = None
    for candidate in dict.fromkeys(candidates):
        try:
            data = read_file(candidate)
        except OSError:
            continue
        found = identity_of(data)
        verdict = compare_identities(entry.identity, found)
        if verdict == "mismatch":
            mismatched.append("%s is %s" % (os.fsdecode(candidate), found or "no ELF or PE file"))
            continue
        if verdict == "unidentified":
            unidentified = unidentified or candidate
            continue
        return read_from(module, candidate, data, options)
    if unidentified is not None:
        read_from(module, unidentified, read_file(unidentified), options)
        module.problem = ("the module map gives it no identity (%s), so %s was read without "
                          "knowing that it is the file that ran; build it with a build ID "
                          "(-Wl,--build-id) to have it checked" % (
                              entry.identity, os.fsdecode(unidentified)))
        module.status = NO_IDENTITY
        return module
    module.named = False
    if mismatched:
        module.problem = ("its file does not match the module map (%s): %s; its functions are "
                          "not named: put the build that ran in place, or name a folder that "
                          "holds it with --search" % (entry.identity, "; ".join(mismatched)))
        module.status = MISMATCH
        return module
    looked = [os.fsdecode(c) for c in dict.fromkeys(candidates)]
    where = ("looked at " + ", ".join(looked)) if looked else \
        "%s is no path of this machine" % entry.printed
    by_id = " or its build ID" if entry.identity.startswith("build-id:") and \
        entry.identity != "build-id:none" else ""
    module.problem = ("no file of it found (%s); --search DIR names a folder that holds it "
                      "under its name%s" % (where, by_id))
    module.status = MISSING
    return module


def read_from(module: Module, candidate: str | bytes, data: bytes, options: Options) -> Module:
    """`module` read from the file `candidate` whose bytes are `data`."""
    module.file = os.fsdecode(candidate)
    elf = elf_info(data)
    if elf is not None:
        module.symbols = module.file
        if not elf.has_debug:
            module.symbols = debug_file_for(elf.build_id, options.debug_roots) or module.file
        module.to_file = elf.first_load
        return module
    pe = pe_info(data)
    if pe is not None:
        module.symbols, module.to_file, module.underscore = module.file, pe.image_base, pe.is32
    return module


def modules_from_trace(harness: str, options: Options) -> list[Module]:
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
    if entry and elf_info(data) is not None:
        file_entry = struct.unpack_from("<Q", data, 24)[0]
        bias = int(entry.group(1), 16) - file_entry
        modules.append(elf_module(harness, bias, options))
    for match in re.finditer(r"^\t(?:\S+ => )?(/\S+) \((0x[0-9a-f]+)\)$", trace, re.M):
        if os.path.isfile(match.group(1)):
            modules.append(elf_module(match.group(1), int(match.group(2), 16), options))
    return modules


def elf_module(path: str, bias: int, options: Options) -> Module:
    """An ELF file loaded at `bias`, spanning its loadable segments."""
    info = elf_info(read_file(path))
    assert info is not None
    symbols = path if info.has_debug else (debug_file_for(info.build_id, options.debug_roots)
                                           or path)
    return Module(bias + info.first_load, bias + info.extent, os.path.basename(path),
                  os.fsencode(path), file=path, symbols=symbols, to_file=info.first_load)


def modules_at_image_bases(harness: str) -> list[Module]:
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
        modules.append(Module(pe.image_base, pe.image_base + pe.size, os.path.basename(path),
                              os.fsencode(path), pe.identity, path, path, pe.image_base,
                              pe.is32))
    return modules


# --- Names -----------------------------------------------------------------

def symbolize(module: Module, lookups: list[int]) -> dict[int, list[Frame]]:
    """{lookup address: its inline chain} for run-time addresses in
    `module`, innermost first (inlined calls before their callers)."""
    assert module.symbols is not None
    file_addresses = {a: a - module.start + module.to_file for a in lookups}
    command = ["addr2line", "-a", "-f", "-C", "-i", "-e", module.symbols]
    command += ["0x%x" % f for f in file_addresses.values()]
    output = subprocess.run(command, capture_output=True, text=True, check=False).stdout
    frames_of: dict[int, list[Frame]] = {}
    current: list[Frame] | None = None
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
        frame = Frame(None if function == "??" else function,
                      None if file in ("??", "") else file,
                      int(line) if line.isdigit() and line != "0" else None)
        if current is not None:
            current.append(frame)
    result = {a: frames_of.get(f, []) for a, f in file_addresses.items()}
    unnamed = [a for a, frames in result.items() if not frames or frames[0].function is None]
    if unnamed:
        symbols = symbol_table(module.symbols)
        for a in unnamed:
            name = nearest_symbol(symbols, file_addresses[a])
            if name is not None:
                result[a] = [Frame(name, None, None)]
    return result


def symbol_table(path: str) -> list[tuple[int, str]]:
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


def nearest_symbol(symbols: list[tuple[int, str]], file_address: int) -> str | None:
    low, high = 0, len(symbols)
    while low < high:
        middle = (low + high) // 2
        if symbols[middle][0] <= file_address:
            low = middle + 1
        else:
            high = middle
    return symbols[low - 1][1] if low > 0 else None


def module_of(address: int, modules: list[Module]) -> Module | None:
    for module in modules:
        if module.start <= address < module.end:
            return module
    return None


def describe(address: Address, modules: list[Module],
             names: dict[tuple[int, int], list[Frame]], error: int | None = None
             ) -> AddressRecord:
    """The record of one address: its module and its inline chain."""
    record = AddressRecord(address.address, error, module_of(address.address, modules))
    module = record.module
    if module is not None and module.named:
        lookup = address.address - (1 if address.is_return else 0)
        record.chain = names.get((id(module), lookup), [])
    return record


def frame_text(frame: Frame) -> str:
    text = frame.function or "(function unknown)"
    if frame.file:
        return text + " %s:%s" % (frame.file, frame.line or "?")
    return text + " (no line information)"


def text_of(record: AddressRecord) -> str:
    """What follows an address on its line: the module and offset, then the
    module's own function that holds it with its source line, then the
    functions inlined into it down to the innermost."""
    module = record.module
    if module is None:
        if record.unmapped is not None:
            return " (%s)" % record.unmapped
        return " unknown"
    text = " %s+0x%x" % (module.name, record.address - module.start)
    if module.status == MISMATCH:
        return text + " (file does not match the module map)"
    if module.status == MISSING:
        return text + " (no file found)"
    if not record.chain:
        text += " (function unknown)"
    else:
        text += " " + frame_text(record.chain[-1])
        if len(record.chain) > 1:
            text += " (inlined: %s)" % " > ".join(
                frame_text(frame) for frame in reversed(record.chain[:-1]))
    if module.status == NO_MAP:
        text += " (not verified: no module map)"
    elif module.status == NO_IDENTITY:
        text += " (not verified: no identity)"
    return text


def frame_object(frame: Frame) -> dict[str, Any]:
    return {"function": frame.function, "file": frame.file, "line": frame.line}


def path_fields(path: bytes | None) -> dict[str, Any]:
    """A path for JSON: "path" its text where its bytes are UTF-8 (else
    null), "path-printed" as the map prints it, which holds every byte."""
    if path is None:
        return {"path": None, "path-printed": None}
    try:
        text: str | None = path.decode("utf-8")
    except UnicodeDecodeError:
        text = None
    return {"path": text, "path-printed": escape(path)}


def json_of(record: AddressRecord) -> dict[str, Any]:
    """The JSON object of one address (scanharness-symbolize(1), --json)."""
    module = record.module
    innermost = record.chain[0] if record.chain else Frame(None, None, None)
    image = None
    if module is not None:
        image = {"name": module.name, **path_fields(module.path), "identity": module.identity,
                 "start": "0x%08X" % module.start, "end": "0x%08X" % module.end,
                 "file": module.file}
    unverified = unverified_reason(record)
    result: dict[str, Any] = {
        # As the report writes it: upper-case, at least eight digits.
        "address": "0x%08X" % record.address, "error": record.error,
        "module": module.name if module else None,
        "offset": record.address - module.start if module else None,
        **frame_object(innermost),
        "inlined-by": [frame_object(f) for f in record.chain[1:]],
        "outermost": frame_object(record.chain[-1]) if record.chain else None,
        "image": image, "verified": unverified is None, "unverified": unverified}
    if module is not None and module.status == MISMATCH:
        result["refused"] = True
    if module is not None and module.status == MISSING:
        result["missing"] = True
    return result


def unverified_reason(record: AddressRecord) -> str | None:
    if record.module is not None:
        return record.module.problem
    return record.unmapped


def crash_object(crash: CrashRecord, records: dict[int, AddressRecord]) -> dict[str, Any]:
    """The JSON object of a crash record: its fields, and each thread's
    frames as the objects of their addresses."""
    end = RUNTIME_END.match(crash.end or "")
    return {"end": crash.end, "error": int(end.group(1)) if end else None,
            "call": crash.call, "file": crash.file,
            "cause": crash.cause, "registers": registers_of(crash.registers),
            "unwinding": crash.unwinding,
            "stacks": [{"thread": thread.thread, "role": thread.role,
                        "frames": [json_of(records[frame.index]) for frame in thread.frames]}
                       for thread in crash.threads]}


# --- The program -----------------------------------------------------------

def arguments(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog=NAME, description="Reads a scanharness report.")
    parser.add_argument("report", nargs="?", default="-",
                        help="the report (default: standard input)")
    parser.add_argument("--modules", metavar="FILE", help="the module map, when not in REPORT")
    parser.add_argument("--search", metavar="DIR", action="append", default=[],
                        help="a folder to look for the modules' files in, by name and by build "
                             "ID (repeatable)")
    parser.add_argument("--harness", metavar="PROGRAM",
                        help="without a module map: the program that made the report")
    parser.add_argument("--debug-dir", metavar="DIR", action="append", default=[],
                        help="a folder of separate debug files by build ID, looked at before "
                             "/usr/lib/debug (repeatable)")
    parser.add_argument("--json", action="store_true", help="one JSON object per address")
    return parser.parse_args(argv)


def read(argv: list[str]) -> int:
    args = arguments(argv)
    options = Options(list(args.search), [*args.debug_dir, SYSTEM_DEBUG_ROOT])

    for tool in ("addr2line", "nm"):
        if shutil.which(tool) is None:
            raise ReaderError(1, "%s is missing (package binutils)" % tool)
    source = "standard input" if args.report == "-" else args.report
    try:
        raw = sys.stdin.buffer.read() if args.report == "-" else read_file(args.report)
    except OSError as error:
        raise ReaderError(1, "cannot read the report %s: %s" % (args.report, error.strerror))
    text = parse_text(raw.decode("utf-8", "surrogateescape"))
    lines, reports = text.lines, text.reports
    crashes = parse_crashes(lines)
    nothing = ReaderError(1, "%s holds no run-time error report (a line \"Runtime error N at "
                             "0x...\" and its address lines) and no crash record (a line "
                             "\"Crash:\" and its fields)" % source)
    if not reports and not crashes and not args.modules:
        raise nothing
    mapped = text
    if args.modules:
        try:
            mapped = parse_text(read_file(args.modules).decode("utf-8", "surrogateescape"))
        except OSError as error:
            raise ReaderError(1, "cannot read the module map %s: %s" % (
                args.modules, error.strerror))
        if not mapped.has_map:
            raise ReaderError(1, "%s holds no module map (a line \"Modules:\" and its module "
                                 "lines)" % args.modules)
        if not crashes:
            # Standard error kept apart holds the crash record before the
            # map: it is written after the report's text.
            for crash in parse_crashes(mapped.lines):
                lines += mapped.lines[crash.first:crash.last + 1]
            crashes = parse_crashes(lines)
        if not reports and not crashes:
            raise nothing

    # Where the output is cut short: a report without its end, a map cut
    # inside its header or a line.
    cut = [where for where in (text.cut, mapped.cut if mapped is not text else None) if where]
    if mapped.has_map:
        search = list(options.search)
        if args.harness:
            search.append(os.path.dirname(os.path.abspath(args.harness)))
        options = dataclasses.replace(options, search=search)
        modules = [module_from_map(entry, options) for entry in mapped.modules]
        how = "the module map"
    elif cut:
        modules = []
        how = "no module map"
    else:
        harness = args.harness or shutil.which("scanharness")
        if not harness:
            raise ReaderError(2, "the report holds no module map and there is no scanharness on "
                                 "PATH; name the program with --harness")
        if not os.path.isfile(harness):
            raise ReaderError(2, "%s: no such file" % harness)
        modules = modules_at_image_bases(harness) if read_file(harness)[:2] == b"MZ" else \
            modules_from_trace(harness, options)
        for module in modules:
            module.status = NO_MAP
            module.problem = "read without a module map"
        how = "a run of %s without address-space randomisation" % harness

    # Every address line: the reports' and the crash records' frames, in
    # the order in which the harness names their modules in the map.
    addresses: list[tuple[Address, int | None]] = [
        (a, report.code) for report in reports for a in report.addresses]
    addresses += [(a, None) for crash in crashes for thread in crash.threads for a in thread.frames]
    names: dict[tuple[int, int], list[Frame]] = {}
    for module in modules:
        if not module.named or module.symbols is None:
            continue
        lookups = {a.address - (1 if a.is_return else 0) for a, _ in addresses
                   if module.start <= a.address < module.end}
        if lookups:
            for lookup, frames in symbolize(module, sorted(lookups)).items():
                names[(id(module), lookup)] = frames

    records: dict[int, AddressRecord] = {}
    for address, code in addresses:
        records[address.index] = describe(address, modules, names, code)
    mark_unmapped(addresses, records, mapped, cut)

    out = sys.stdout
    if args.json:
        # One object per report address, and one per crash record, in the
        # order of the text.
        objects = {a.index: json_of(records[a.index]) for report in reports
                   for a in report.addresses}
        objects.update((crash.first, {"crash": crash_object(crash, records)})
                       for crash in crashes)
        for index in sorted(objects):
            out.write(json.dumps(objects[index]) + "\n")
    else:
        for index, line in enumerate(lines):
            out.write(line + (text_of(records[index]) if index in records else "") + "\n")
    out.flush()
    return verdict(records, modules, crashes, how, mapped.has_map, cut)


def mark_unmapped(addresses: list[tuple[Address, int | None]],
                  records: dict[int, AddressRecord], mapped: Text, cut: list[str]) -> None:
    """Marks the addresses in no module of the map that a map cut short may
    have left out. The harness lists a module at the first address that
    names it, so an address in no module before the last listed module's
    first address lies in no module; one after it may lie in a module the
    map did not get to, when the map ends the text or is known to be cut."""
    if not cut and not (mapped.has_map and mapped.map_ends_text):
        return
    last_named = -1
    named: set[int] = set()
    for position, (address, _) in enumerate(addresses):
        module = records[address.index].module
        if module is not None and id(module) not in named:
            named.add(id(module))
            last_named = position
    if not mapped.has_map:
        why = "no module map: the output is cut short %s" % " and ".join(cut)
    elif cut:
        why = "in no module of the module map, which is cut short %s" % " and ".join(cut)
    else:
        why = "in no module of the module map, which ends the text and may be cut short"
    for position, (address, _) in enumerate(addresses):
        record = records[address.index]
        if record.module is None and position > last_named:
            record.unmapped = why


def verdict(records: dict[int, AddressRecord], modules: list[Module], crashes: list[CrashRecord],
            how: str, has_map: bool, cut: list[str]) -> int:
    """The exit status, with a line on standard error for each module and
    each kind of address that is not verified."""
    statuses = []
    for module in modules:
        used = [r for r in records.values() if r.module is module]
        if module.status in (MISMATCH, MISSING, NO_IDENTITY) and used:
            print("%s: module %s: %s" % (NAME, module.name, module.problem), file=sys.stderr)
            statuses.append(module.status)
    no_map = [r for r in records.values() if r.module is not None and r.module.status == NO_MAP]
    if no_map:
        print("%s: the report has no module map: %d address%s in modules %s read against the "
              "files installed now, which nothing shows are the ones that ran; make the report "
              "with its map (scanharness >report 2>&1) and read that, or read this one with the "
              "build that made it in place" % (
                  NAME, len(no_map), "" if len(no_map) == 1 else "es",
                  "was" if len(no_map) == 1 else "were"), file=sys.stderr)
        statuses.append(NO_MAP)
    unmapped = [r for r in records.values() if r.unmapped is not None]
    if cut or unmapped:
        where = " and ".join(cut) if cut else "possibly: the module map ends the text"
        print("%s: the output is cut short (%s): %s lie%s in no module %s; read the whole output "
              "of the run (standard output and standard error, or standard error with "
              "--modules FILE)" % (
                  NAME, where,
                  ", ".join("0x%08X" % r.address for r in unmapped) or "no address",
                  "s" if len(unmapped) == 1 else "",
                  "the map lists" if has_map else "known (no module map was read)"),
              file=sys.stderr)
        statuses.append(CUT)
    # A crash record whose stacks hold no frame has nothing to look up.
    if (records or not crashes) and all(r.module is None for r in records.values()) \
            and not cut and not unmapped:
        advice = ("make the report with its module map (scanharness >report 2>&1) and read that"
                  if not has_map else
                  "the module map names no module that holds these addresses")
        if not has_map:
            advice += ", or make it with address-space randomisation off (setarch -R scanharness)"
        raise ReaderError(NOTHING_KNOWN, "no address of the %s lies in a module known from %s: "
                          "%s" % ("report or its crash record" if crashes else "report", how,
                                  advice))
    return min(statuses, default=0)


def main(argv: list[str] | None = None) -> int:
    """The program: its exit status, with each error on standard error."""
    try:
        return read(sys.argv[1:] if argv is None else argv)
    except ReaderError as error:
        print("%s: %s" % (NAME, error), file=sys.stderr)
        return error.status
    except BrokenPipeError:
        return 1
