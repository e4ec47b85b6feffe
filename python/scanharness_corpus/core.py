"""The pure core of the corpus runner: what the harness's output and its
crash record say, which file a run ended on, how crashes group, how work is
shared out, how records are written and read back. Nothing here starts a
process or touches the corpus."""
import base64
import binascii
import json
import math
import re
import shlex
from itertools import repeat
from typing import Any, Iterable, Mapping, NamedTuple

BANNER = b"Scanning using DLL "
SEPARATOR = b":  \t"
LINE_END = b"\r\n"
REPORT_HEAD = re.compile(rb"^Runtime error (\d+) at 0x([0-9A-F]+)$")
CRASH_HEAD = "Crash:"
CRASH_FIELD = re.compile(r"^  (end|call|file|cause|registers|stacks): (.*)$")
THREAD_LINE = re.compile(r"^  thread (\d+) \(([^)]*)\):$")
FRAME_LINE = re.compile(r"^    (0x[0-9A-F]+)$")
MAP_HEAD = b"Modules:\r\n"

# The outcomes that a file of the corpus can have; every other record
# (a run's bad end) belongs to a run, not to a file.
FILE_OUTCOMES = ("verdict", "crash", "hang", "flood", "unscanned")
# Why an entry of the corpus has no scan outcome.
NOT_LISTABLE = "folder not listable"
NOT_SEARCHABLE = "folder not searchable"
VANISHED = "vanished before its turn"
SPECIAL = "special file"
FOLDER_LINK = "link to a folder (not followed)"
NO_START = "the harness did not start"
NOT_LISTED = "not listed by the harness"
NOT_LINKABLE = "could not be linked into a work folder"
NOT_READABLE = "not readable"   # followed by the system's reason

NEEDS_ESCAPE = re.compile(rb"[\x00-\x1f\x7f\\]")
# Stray output kept for one file (or one start-up): beyond it, only counted.
STRAY_KEPT = 64 << 10


def printed_name(name: bytes) -> bytes:
    """How the harness prints a file's name (bytes): 0x01-0x1F, 0x7F and the
    backslash as \\xHH, every other byte as it is."""
    if NEEDS_ESCAPE.search(name) is None:
        return name
    from scanharness_symbolize import reader  # the reader's rule, where it is needed
    return reader.printed_bytes(name)


def text_path(path: bytes) -> str:
    """A path as readable text for JSON: UTF-8 where it is, each byte that
    is not as \\xHH (the exact bytes are in the record's path_b64)."""
    return path.decode("utf-8", "backslashreplace")


def display(path: bytes) -> str:
    """A path as it may be shown on a terminal: readable, on one line, and
    unable to pass for anything else. Control characters, the backslash,
    characters that do not print and bytes that are not UTF-8 are shown as
    \\xHH or \\uHHHH."""
    out = []
    for char in path.decode("utf-8", "surrogateescape"):
        code = ord(char)
        if 0xDC80 <= code <= 0xDCFF:
            out.append("\\x%02X" % (code - 0xDC00))
        elif char == "\\" or not char.isprintable():
            out.append("\\x%02X" % code if code < 0x100 else "\\u%04X" % code)
        else:
            out.append(char)
    return "".join(out)


def path_fields(path: bytes) -> dict[str, str]:
    """The path fields of a record: "path" as readable text, and, when the
    path is not UTF-8, "path_b64" with its exact bytes in base64."""
    try:
        return {"path": path.decode("utf-8")}
    except UnicodeDecodeError:
        return {"path": text_path(path), "path_b64": base64.b64encode(path).decode("ascii")}


def record_path(record: Mapping[str, Any]) -> bytes:
    """The exact bytes of a record's path: from path_b64 where there is one
    (and from the surrogate escapes of records written by earlier versions)."""
    if "path_b64" in record:
        return base64.b64decode(record["path_b64"])
    return str(record["path"]).encode("utf-8", "surrogateescape")


def record_key(record: Mapping[str, Any]) -> bytes:
    """What a record stands for: a file (the last record of a path wins) or
    a run of a unit of work."""
    path = record_path(record)
    if record.get("outcome") in FILE_OUTCOMES:
        return path
    return b"\0%s\0%s\0%s" % (str(record.get("outcome")).encode(), path,
                              str(record.get("unit", "")).encode())


# A file's line in a harness run: its name, its verdict, and whatever else
# was printed while it was being scanned (text that is not the harness's).
# A plain tuple: a run makes one per file.
Line = tuple[bytes, bytes, bytes]


class Plain(NamedTuple):
    """Lines of a run taken whole: each of them the next file's own line, in
    order, with nothing else printed. `data` is their bytes as the harness
    wrote them, line ends included."""
    first: int                 # the index of the first name in the run
    names: list[bytes]
    data: bytes
    verbatim: bool             # every name of them prints as it is (no escapes)


# What a reader takes from the output, in order: runs of plain lines, and
# lines taken one by one (with their stray output).
Taken = Plain | list[Line]


class OutputReader:
    """Reads a harness run's standard output as it arrives: the banner, then
    one line per file, in the order of `names` (bytes, the run's listing
    order), and a report if the run ends with one.

    Text that is not the harness's (an engine that prints, a folder that
    changed since it was listed) is kept as stray output, attributed to the
    file being scanned when it came, and never taken for a file's line. A
    name that the harness skipped (a file gone before its turn) is kept in
    `skipped`. More than `limit` bytes of stray output while one file is
    scanned, or of a line without its end, is a flood.

    The files' lines are kept as they were taken (`taken`): the common
    output, a file's own line after another, as runs of bytes, and the rest
    line by line; `take` hands over what came since it was last called."""

    def __init__(self, names: Iterable[bytes], limit: int = 1 << 20) -> None:
        self.names = list(names)
        self.limit = limit
        self.pending = b""
        self.banner: bytes | None = None
        self.startup = b""          # what came before the banner
        self.taken: list[Taken] = []
        self.count = 0              # files' lines taken
        self.skipped: list[bytes] = []
        self.report: bytes | None = None
        self.stray = b""            # stray output of the file being scanned
        self.stray_total = 0
        self.flooded = False
        self.at = 0                 # the index of the next name expected
        self._index: dict[bytes, int] | None = None
        self._handed = 0            # what take() has handed over
        # The start of each name's line, as the harness prints it: made as
        # far as the output has come (a run of many files starts at once).
        self.expected: list[bytes] = []

    @property
    def lines(self) -> list[Line]:
        """Every file's line taken so far."""
        out: list[Line] = []
        for item in self.taken:
            out.extend(self.lines_of(item))
        return out

    def _expect(self, end: int) -> list[bytes]:
        """`expected`, made up to at least the name at `end` - 1."""
        made = len(self.expected)
        if end > made:
            names = self.names[made:max(end, made + 1024)]
            if NEEDS_ESCAPE.search(b"".join(names)) is None:
                self.expected.extend([n + SEPARATOR for n in names])
            else:
                self.expected.extend([printed_name(n) + SEPARATOR for n in names])
        return self.expected

    def lines_of(self, item: Taken) -> list[Line]:
        """The files' lines of one item of `taken`."""
        if not isinstance(item, Plain):
            return item
        pieces = item.data.split(LINE_END)
        pieces.pop()
        starts = map(len, self._expect(item.first + len(item.names))[
            item.first:item.first + len(item.names)])
        return list(zip(item.names, map(bytes.__getitem__, pieces, map(slice, starts,
                                                                       repeat(None))),
                        repeat(b"")))

    @property
    def verdicts(self) -> list[tuple[bytes, bytes]]:
        return [(name, verdict) for name, verdict, _ in self.lines]

    def take(self) -> list[Taken]:
        """What was taken since the last call."""
        new = self.taken[self._handed:]
        self._handed = len(self.taken)
        return new

    def _line(self, line: Line) -> None:
        if self.taken and not isinstance(self.taken[-1], Plain) and \
                len(self.taken) > self._handed:
            self.taken[-1].append(line)
        else:
            self.taken.append([line])
        self.count += 1

    def _keep_stray(self, text: bytes) -> None:
        # What is kept of it is bounded; a flood is counted, not kept.
        if self.banner is None:
            self.startup += text[:max(0, STRAY_KEPT - len(self.startup))]
        else:
            self.stray += text[:max(0, STRAY_KEPT - len(self.stray))]
        self.stray_total += len(text)
        if self.stray_total > self.limit:
            self.flooded = True

    def _find_later(self, line: bytes) -> int | None:
        """The index of a later name whose line this is, if any."""
        if self._index is None:
            self._index = {e[:-len(SEPARATOR)]: i
                           for i, e in enumerate(self._expect(len(self.names)))}
        at = line.find(SEPARATOR)
        while at >= 0:
            index = self._index.get(line[:at])
            if index is not None and index > self.at:
                return index
            at = line.find(SEPARATOR, at + 1)
        return None

    def _take(self, line: bytes) -> None:
        if self.banner is None:
            at = line.find(BANNER)
            if at < 0:
                self._keep_stray(line + LINE_END)
                return
            if at:
                self._keep_stray(line[:at])
            self.banner = line[at + len(BANNER):]
            return
        if REPORT_HEAD.match(line):
            self.report = line + LINE_END
            return
        if self.at < len(self.names):
            expected = self._expect(self.at + 1)[self.at]
            # Text the engine wrote while the file was scanned comes before
            # the harness's line, on the same line when it ends with no
            # line end of its own.
            at = 0 if line.startswith(expected) else line.find(expected)
            if at >= 0:
                if at:
                    self._keep_stray(line[:at])
                self._line((self.names[self.at], line[at + len(expected):], self.stray))
                self.stray = b""
                self.stray_total = 0
                self.at += 1
                return
            later = self._find_later(line)
            if later is not None:
                # The harness did not list the names in between: they were
                # gone when it listed the folder.
                self.skipped.extend(self.names[self.at:later])
                self.at = later
                self._take(line)
                return
        self._keep_stray(line + LINE_END)

    def feed(self, data: bytes) -> int:
        """Takes more output; returns the number of new file lines."""
        if self.report is not None:
            self.report += data
            return 0
        pending = self.pending + data if self.pending else data
        before = self.count
        if self.banner is None:
            start = 0
            while self.banner is None:
                end = pending.find(LINE_END, start)
                if end < 0:
                    break
                self._take(pending[start:end])
                start = end + 2
            pending = pending[start:]
        if self.banner is not None and LINE_END in pending:
            pieces = pending.split(LINE_END)
            rest = pieces.pop()
            names = self.names
            count = len(names)
            at = self.at
            end = at + len(pieces)
            if not self.stray_total and end <= count and all(
                    map(bytes.startswith, pieces, self._expect(end)[at:end])):
                # The common output: each line a file's own, in order, and
                # nothing else. Taken all at once, as it came.
                block = names[at:end]
                self.taken.append(Plain(at, block, pending[:len(pending) - len(rest)],
                                        NEEDS_ESCAPE.search(b"".join(block)) is None))
                self.count += end - at
                self.at = end
            else:
                for i, line in enumerate(pieces):
                    self._take(line)
                    if self.report is not None:
                        self.report += b"".join(p + LINE_END for p in pieces[i + 1:]) + rest
                        rest = b""
                        break
            pending = rest
        self.pending = pending
        if len(pending) > self.limit:
            self.flooded = True
        return self.count - before

    def finish(self) -> None:
        """The output has ended: a last line without its end is stray."""
        if self.pending and self.report is None:
            self._keep_stray(self.pending)
            self.pending = b""

    def next_name(self) -> bytes | None:
        """The file being scanned when output stopped: the first in listing
        order without a line; None when every file has one."""
        return self.names[self.at] if self.at < len(self.names) else None

    def rest(self) -> list[bytes]:
        """The names after the one being scanned."""
        return self.names[self.at + 1:]


def report_code(report: bytes | None) -> int | None:
    """The run-time error number of a report's bytes, or None."""
    if not report:
        return None
    match = REPORT_HEAD.match(report.split(LINE_END, 1)[0])
    return int(match.group(1)) if match else None


def crash_record(error: bytes) -> dict[str, Any] | None:
    """The crash record on a run's standard error, or None: its fields (end,
    call, file as the scan prints it, cause, registers as {name: value},
    unwinding: how the stacks were unwound) and its stacks, each thread
    with its role ("faulting", "other") and its frames as {"address": ...}
    objects, innermost first. The shape is the report reader's, whose
    frames also name module, offset, function and line."""
    record: dict[str, Any] | None = None
    for line in error.decode("utf-8", "surrogateescape").split("\r\n"):
        if line == CRASH_HEAD and record is None:
            record = {"end": None, "call": None, "file": None, "cause": None,
                      "registers": None, "unwinding": None, "stacks": []}
            continue
        if record is None:
            continue
        match = CRASH_FIELD.match(line)
        thread = THREAD_LINE.match(line)
        frame = FRAME_LINE.match(line)
        if match and not record["stacks"]:
            name, value = match.groups()
            if name == "registers":
                words = value.split()
                record[name] = dict(zip(words[0::2], words[1::2]))
            else:
                record["unwinding" if name == "stacks" else name] = value
        elif thread:
            record["stacks"].append({"thread": int(thread.group(1)), "role": thread.group(2),
                                     "frames": []})
        elif frame and record["stacks"]:
            record["stacks"][-1]["frames"].append({"address": frame.group(1)})
        else:
            break
    return record


def module_map(error: bytes) -> bytes:
    """The module map of a run's standard error, from its "Modules:" line
    on, without what comes before it (a crash record, the line that says
    faults are trapped inside the process); all of it when it holds no
    map."""
    at = error.find(MAP_HEAD)
    while at > 0 and error[at - 2:at] != LINE_END:
        at = error.find(MAP_HEAD, at + 1)
    return error[at:] if at >= 0 else error


def faulting_frames(record: Mapping[str, Any] | None) -> list[dict[str, Any]]:
    """The frames of a crash record's faulting thread (its first thread
    when none is marked so); none without a record."""
    stacks = record["stacks"] if record else []
    for stack in stacks:
        if stack["role"] == "faulting":
            return list(stack["frames"])
    return list(stacks[0]["frames"]) if stacks else []


def signature(code: int | str, frames: list[dict[str, Any]], depth: int = 3) -> str:
    """A crash's signature: its run-time error (or how the process ended)
    and the top `depth` symbolized frames (of the crash record's faulting
    thread, else of the report), each the function where known, else
    module+offset, else the raw address."""
    tops = []
    for frame in frames[:depth]:
        if frame.get("function"):
            tops.append(frame["function"])
        elif frame.get("module"):
            tops.append("%s+0x%x" % (frame["module"], frame["offset"]))
        else:
            tops.append(frame.get("address", "?"))
    return "%s | %s" % (code, " < ".join(tops) if tops else "no frames")


def group_id(sig: str) -> str:
    import hashlib
    return hashlib.sha256(sig.encode("utf-8", "surrogateescape")).hexdigest()[:12]


def batches(names: list[bytes], size: int) -> list[list[bytes]]:
    """A folder's names cut into batches of at most `size`, in order."""
    if size <= 0 or len(names) <= size:
        return [list(names)]
    return [list(names[i:i + size]) for i in range(0, len(names), size)]


def shard_of(key: bytes, count: int) -> int:
    """The shard (0 to count - 1) that a small piece of work, named by `key`,
    belongs to (an entry that has a reason instead of a scan)."""
    import hashlib
    digest = hashlib.sha256(key).digest()
    return int.from_bytes(digest[:8], "big") % count


def assign_shards(units: list[tuple[bytes, int]], count: int) -> dict[bytes, int]:
    """Shares units of work (key, number of files) out to `count` shards so
    that each gets about as many files: the largest first, each to the
    shard with the fewest files so far (the lowest index on a tie). Every
    shard that sees the same units computes the same shares."""
    totals = [0] * count
    shares: dict[bytes, int] = {}
    for key, size in sorted(units, key=lambda u: (-u[1], u[0])):
        shard = min(range(count), key=lambda s: (totals[s], s))
        shares[key] = shard
        totals[shard] += size
    return shares


class Shard:
    """The share I of N that a run scans."""
    __slots__ = ("index", "count", "source")

    def __init__(self, index: int, count: int, source: str) -> None:
        self.index, self.count = index, count
        self.source = source   # what chose it: the option or the batch system's variables

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Shard) and (self.index, self.count, self.source) == (
            other.index, other.count, other.source)

    def __hash__(self) -> int:
        return hash((self.index, self.count, self.source))

    def __repr__(self) -> str:
        return "Shard(%d, %d, %r)" % (self.index, self.count, self.source)


def parse_shard(text: str) -> tuple[int, int]:
    """"I/N" as (I, N), 0 <= I < N."""
    match = re.fullmatch(r"(\d+)/(\d+)", text)
    if not match:
        raise ValueError("a shard is I/N, such as 0/4")
    index, count = int(match.group(1)), int(match.group(2))
    if count < 1 or not 0 <= index < count:
        raise ValueError("a shard I/N needs 0 <= I < N")
    return index, count


def shard_from_environment(environ: Mapping[str, str], count: int | None = None) -> Shard | None:
    """The shard from a batch system's variables: a Kubernetes Indexed Job
    (JOB_COMPLETION_INDEX, with N given) or a Slurm job array
    (SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT); None when neither."""
    if "SLURM_ARRAY_TASK_ID" in environ and "SLURM_ARRAY_TASK_COUNT" in environ:
        try:
            index = int(environ["SLURM_ARRAY_TASK_ID"])
            minimum = int(environ.get("SLURM_ARRAY_TASK_MIN", "0"))
            total = int(environ["SLURM_ARRAY_TASK_COUNT"])
        except ValueError:
            raise ValueError("SLURM_ARRAY_TASK_ID, _MIN and _COUNT must be numbers") from None
        if count is not None and count != total:
            raise ValueError("--shards %d disagrees with SLURM_ARRAY_TASK_COUNT=%d"
                             % (count, total))
        i, n = parse_shard("%d/%d" % (index - minimum, total))
        return Shard(i, n, "SLURM_ARRAY_TASK_ID=%d, SLURM_ARRAY_TASK_MIN=%d, "
                           "SLURM_ARRAY_TASK_COUNT=%d" % (index, minimum, total))
    if "JOB_COMPLETION_INDEX" in environ:
        if count is None:
            raise ValueError("JOB_COMPLETION_INDEX is set: give the shard count with --shards N")
        i, n = parse_shard("%s/%d" % (environ["JOB_COMPLETION_INDEX"], count))
        return Shard(i, n, "JOB_COMPLETION_INDEX=%d with --shards %d" % (i, n))
    return None


def cpu_limit(affinity: int, cpu_max: str | None) -> int:
    """How many processors a process may use: those it may run on, fewer
    when its control group's cpu.max ("QUOTA PERIOD" or "max PERIOD")
    allows less."""
    limit = max(affinity, 1)
    if cpu_max:
        words = cpu_max.split()
        if len(words) == 2 and words[0] != "max":
            try:
                quota, period = int(words[0]), int(words[1])
            except ValueError:
                return limit
            if quota > 0 and period > 0:
                limit = min(limit, max(1, math.ceil(quota / period)))
    return limit


def _printf_word(data: bytes) -> str:
    """A printf format that prints `data` exactly: printable ASCII as it is,
    every other byte (and %, \\, ') in octal."""
    out = []
    for byte in data:
        if 0x20 <= byte < 0x7F and byte not in b"%\\'":
            out.append(chr(byte))
        else:
            out.append("\\%03o" % byte)
    return "".join(out)


def shell_assign(variable: str, data: bytes) -> str:
    """A POSIX shell command that sets `variable` to exactly `data`, printed
    on one line whatever the bytes: quoted where they are printable ASCII,
    rebuilt with printf otherwise (a trailing "_" keeps trailing line ends)."""
    if all(0x20 <= b < 0x7F for b in data):
        return "%s=%s" % (variable, shlex.quote(data.decode("ascii")))
    return "%s=$(printf '%s_') && %s=${%s%%_}" % (variable, _printf_word(data),
                                                  variable, variable)


# Longest piece of a path that a command names at once: the system refuses
# paths of PATH_MAX (4,096) bytes and link targets as long.
PIECE = 3800


def path_pieces(path: bytes, piece: int = PIECE) -> list[bytes]:
    """`path` cut at slashes into pieces of at most `piece` bytes (a single
    name is at most 255), each of them relative to the one before."""
    current = b"/" if path.startswith(b"/") else b""
    pieces: list[bytes] = []
    for part in path.split(b"/"):
        if not part:
            continue
        if current in (b"", b"/"):
            current += part
        elif len(current) + 1 + len(part) > piece:
            pieces.append(current)
            current = part
        else:
            current += b"/" + part
    if current:
        pieces.append(current)
    return pieces


def _harness_command(harness: bytes, steps: list[str]) -> str:
    if all(0x20 <= b < 0x7F for b in harness):
        return shlex.quote(harness.decode("ascii"))
    steps.append(shell_assign("h", harness))
    return '"$h"'


def reproducer(harness: bytes, path: bytes, limit: float | None = None) -> str:
    """A command, printed on one line, that runs the harness on that one
    file (absolute `path`) in a folder of its own; `limit` ends it after so
    many seconds (a hang)."""
    steps: list[str] = []
    run = _harness_command(harness, steps)
    if limit is not None:
        run = "timeout -s KILL %d %s" % (math.ceil(limit), run)
    folder, _, name = path.rpartition(b"/")
    if len(path) <= PIECE:
        steps += [shell_assign("f", path), 'd=$(mktemp -d)', 'ln -s "$f" "$d/"']
    else:
        # Too long to name at once: reached piece by piece and copied.
        cds = []
        for i, piece in enumerate(path_pieces(folder)):
            steps.append(shell_assign("p%d" % i, piece))
            cds.append('cd -P -- "$p%d"' % i)
        steps += [shell_assign("n", name), 'd=$(mktemp -d)',
                  '(%s && cat -- "$n") > "$d/$n"' % " && ".join(cds)]
    steps.append('cd "$d" && %s; echo "status $?"' % run)
    return " && ".join(steps)


def folder_reproducer(harness: bytes, folder: bytes) -> str:
    """A command, printed on one line, that runs the harness in a folder
    (absolute `folder`), as the run that ended badly did."""
    steps: list[str] = []
    run = _harness_command(harness, steps)
    cds = []
    for i, piece in enumerate(path_pieces(folder)):
        steps.append(shell_assign("p%d" % i, piece))
        cds.append('cd -P -- "$p%d"' % i)
    steps.append('%s && %s; echo "status $?"' % (" && ".join(cds), run))
    return " && ".join(steps)


class Summary:
    """What a set of outcome records adds up to."""

    def __init__(self) -> None:
        self.files = 0
        self.verdicts: dict[str, int] = {}
        self.hangs: list[str] = []
        self.floods: list[str] = []
        self.groups: list[dict[str, Any]] = []
        self.unscanned: dict[str, list[str]] = {}
        self.run_ends: list[dict[str, Any]] = []
        self.stray = 0

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Summary) and vars(self) == vars(other)

    def __repr__(self) -> str:
        return "Summary(%r)" % vars(self)

    @property
    def crashes(self) -> int:
        return sum(g["count"] for g in self.groups)

    def found(self) -> bool:
        """Whether the engine crashed, hung or flooded anywhere."""
        return bool(self.crashes or self.hangs or self.floods or self.run_ends)

    def as_json(self) -> dict[str, Any]:
        return {"files": self.files, "verdicts": self.verdicts, "hangs": self.hangs,
                "floods": self.floods, "crashes": self.crashes, "groups": self.groups,
                "unscanned": self.unscanned,
                "runs that ended badly after their last line": self.run_ends,
                "crashes after the last line": len(self.run_ends),
                "files with stray output": self.stray}


def summarize(records: Iterable[Mapping[str, Any]],
              plain: Mapping[bytes, int] | None = None) -> Summary:
    """The summary of a set of outcome records: files, verdict counts,
    hangs, floods, crash groups with their files and one reproducer each,
    entries without a scan and why, runs that ended badly after their last
    line. `plain` counts verdicts (ASCII) that have no record of their own."""
    summary = Summary()
    groups: dict[str, dict[str, Any]] = {}
    # Verdicts are only counted: the other records, which name files in
    # the summary, are taken in the order of their paths.
    verdicts: dict[str, int] = {}
    others = []
    for record in records:
        if record["outcome"] == "verdict":
            verdicts[record["verdict"]] = verdicts.get(record["verdict"], 0) + 1
            if "stray" in record:
                summary.stray += bool(record["stray"])
        else:
            others.append(record)
    for verdict, count in (plain or {}).items():
        text = verdict.decode("ascii")
        verdicts[text] = verdicts.get(text, 0) + count
    summary.verdicts = verdicts
    summary.files = sum(verdicts.values())
    for record in sorted(others, key=record_key):
        outcome = record["outcome"]
        path = record["path"]
        summary.files += outcome in ("crash", "hang", "flood")
        summary.stray += bool(record.get("stray"))
        if outcome == "run-end":
            summary.run_ends.append({"folder": path, "ending": record["ending"],
                                     "reproducer": record.get("reproducer")})
        elif outcome == "hang":
            summary.hangs.append(path)
        elif outcome == "flood":
            summary.floods.append(path)
        elif outcome == "unscanned":
            summary.unscanned.setdefault(record["reason"], []).append(path)
        elif outcome == "crash":
            group = groups.setdefault(record["group"], {
                "group": record["group"], "signature": record["signature"], "files": [],
                "reproducer": record.get("reproducer"), "reproduced": 0})
            group["files"].append(path)
            group["reproduced"] += 1 if record.get("reproduced") else 0
    summary.verdicts = dict(sorted(summary.verdicts.items()))
    summary.groups = sorted(groups.values(), key=lambda g: (-len(g["files"]), g["signature"]))
    for group in summary.groups:
        group["count"] = len(group["files"])
    return summary


class ReadBack:
    """Records read back from a results file, and what could not be read."""

    def __init__(self, records: dict[bytes, dict[str, Any]]) -> None:
        self.records = records
        self.torn = False               # a last line cut short (ignored)
        self.broken: list[int] = []     # other lines that are no record


def read_records(data: bytes) -> ReadBack:
    """Outcome records from JSON Lines; the last record of a path wins. A
    last line without its end (cut by a kill or a full disk) is ignored,
    and so is any other line that is no record (their numbers are kept)."""
    lines = data.split(b"\n")
    done = ReadBack({})
    tail = lines.pop()
    if tail.strip():
        done.torn = True
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        try:
            record = json.loads(line)
            key = record_key(record)
        except (ValueError, KeyError, TypeError, binascii.Error):
            done.broken.append(number)
            continue
        done.records[key] = record
    return done
