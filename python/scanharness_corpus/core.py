"""The pure core of the corpus runner: what the harness's output and its
crash record say, which file a run ended on, how crashes group, and how work
is shared out. Nothing here starts a process or touches the corpus."""
import hashlib
import json
import re
from typing import Any

BANNER = b"Scanning using DLL "
SEPARATOR = b":  \t"
LINE_END = b"\r\n"
REPORT_HEAD = re.compile(rb"^Runtime error (\d+) at 0x([0-9A-F]+)$")
CRASH_HEAD = "Crash:"
CRASH_FIELD = re.compile(r"^  (end|call|file|cause|registers|stacks): (.*)$")
THREAD_LINE = re.compile(r"^  thread (\d+) \(([^)]*)\):$")
FRAME_LINE = re.compile(r"^    (0x[0-9A-F]+)$")
MAP_HEAD = b"Modules:\r\n"


NEEDS_ESCAPE = re.compile(rb"[\x00-\x1f\x7f\\]")


def printed_name(name):
    """How the harness prints a file's name (bytes): 0x01-0x1F, 0x7F and the
    backslash as \\xHH, every other byte as it is."""
    if NEEDS_ESCAPE.search(name) is None:
        return name
    out = bytearray()
    for byte in name:
        if byte < 0x20 or byte == 0x7F or byte == 0x5C:
            out += b"\\x%02X" % byte
        else:
            out.append(byte)
    return bytes(out)


class OutputReader:
    """Reads a harness run's standard output as it arrives: the banner, then
    one line per file, in the order of `names` (bytes, the run's listing
    order), and a report if the run ends with one."""

    def __init__(self, names):
        self.names = list(names)
        self.pending = b""
        self.banner = None
        self.verdicts = []      # (name, verdict bytes), in order
        self.report = None      # the report's bytes, from its head line on
        self.unexpected = None  # a line that is no line of this run

    def feed(self, data):
        """Takes more output; returns the number of new file lines."""
        self.pending += data
        before = len(self.verdicts)
        while self.report is None and self.unexpected is None:
            end = self.pending.find(LINE_END)
            if end < 0:
                break
            line = self.pending[:end]
            if self.banner is None:
                if not line.startswith(BANNER):
                    self.unexpected = line
                    break
                self.banner = line[len(BANNER):]
            elif REPORT_HEAD.match(line):
                self.report = self.pending
                self.pending = b""
                break
            else:
                index = len(self.verdicts)
                expected = printed_name(self.names[index]) + SEPARATOR \
                    if index < len(self.names) else None
                if expected is None or not line.startswith(expected):
                    self.unexpected = line
                    break
                self.verdicts.append((self.names[index], line[len(expected):]))
            self.pending = self.pending[end + 2:]
        if self.report is not None and self.pending:
            self.report += self.pending
            self.pending = b""
        return len(self.verdicts) - before

    def next_name(self):
        """The file being scanned when output stopped: the first in listing
        order without a line; None when every file has one."""
        index = len(self.verdicts)
        return self.names[index] if index < len(self.names) else None


def report_code(report):
    """The run-time error number of a report's bytes, or None."""
    if not report:
        return None
    match = REPORT_HEAD.match(report.split(LINE_END, 1)[0])
    return int(match.group(1)) if match else None


def crash_record(error: bytes) -> dict | None:
    """The crash record on a run's standard error, or None: its fields (end,
    call, file as the scan prints it, cause, registers as {name: value},
    unwinding: how the stacks were unwound) and its stacks, each thread
    with its role ("faulting", "other") and its frames as {"address": ...}
    objects, innermost first. The shape is the report reader's, whose
    frames also name module, offset, function and line."""
    record = None
    for line in error.decode("utf-8", "surrogateescape").split("\r\n"):
        if line == CRASH_HEAD and record is None:
            record = {"end": None, "call": None, "file": None, "cause": None,
                      "registers": None, "unwinding": None, "stacks": []}
            continue
        if record is None:
            continue
        field = CRASH_FIELD.match(line)
        thread = THREAD_LINE.match(line)
        frame = FRAME_LINE.match(line)
        if field and not record["stacks"]:
            name, value = field.groups()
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


def faulting_frames(record: dict | None) -> list[dict]:
    """The frames of a crash record's faulting thread (its first thread
    when none is marked so); none without a record."""
    stacks = record["stacks"] if record else []
    for stack in stacks:
        if stack["role"] == "faulting":
            return stack["frames"]
    return stacks[0]["frames"] if stacks else []


def signature(code, frames, depth=3):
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


def group_id(sig):
    return hashlib.sha256(sig.encode("utf-8", "surrogateescape")).hexdigest()[:12]


def batches(names, size):
    """A folder's names cut into batches of at most `size`, in order."""
    if size <= 0 or len(names) <= size:
        return [list(names)]
    return [list(names[i:i + size]) for i in range(0, len(names), size)]


def shard_of(key, count):
    """The shard (0 to count - 1) that a unit of work, named by `key`
    (bytes: a folder's relative path and its batch), belongs to."""
    digest = hashlib.sha256(key).digest()
    return int.from_bytes(digest[:8], "big") % count


def parse_shard(text):
    """"I/N" as (I, N), 0 <= I < N."""
    match = re.fullmatch(r"(\d+)/(\d+)", text)
    if not match:
        raise ValueError("a shard is I/N, such as 0/4")
    index, count = int(match.group(1)), int(match.group(2))
    if count < 1 or not 0 <= index < count:
        raise ValueError("a shard I/N needs 0 <= I < N")
    return index, count


def shard_from_environment(environ, count=None):
    """(I, N) from a batch system's variables: a Kubernetes Indexed Job
    (JOB_COMPLETION_INDEX, with N given) or a Slurm job array
    (SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT); None when neither."""
    if "SLURM_ARRAY_TASK_ID" in environ and "SLURM_ARRAY_TASK_COUNT" in environ:
        index = int(environ["SLURM_ARRAY_TASK_ID"])
        minimum = int(environ.get("SLURM_ARRAY_TASK_MIN", "0"))
        return parse_shard("%d/%d" % (index - minimum, int(environ["SLURM_ARRAY_TASK_COUNT"])))
    if "JOB_COMPLETION_INDEX" in environ:
        if count is None:
            raise ValueError("JOB_COMPLETION_INDEX is set: give the shard count with --shards N")
        return parse_shard("%s/%d" % (environ["JOB_COMPLETION_INDEX"], count))
    return None


def summarize(records):
    """The summary of a set of outcome records: files, verdict counts,
    hangs, and crash groups with their files and one reproducer each."""
    verdicts: dict[str, int] = {}
    groups: dict[str, dict[str, Any]] = {}
    hangs: list[str] = []
    ends: list[dict[str, Any]] = []
    files = 0
    for record in sorted(records, key=lambda r: r["path"]):
        outcome = record["outcome"]
        files += outcome in ("verdict", "crash", "hang")
        if outcome == "run-end":
            ends.append({"folder": record["path"], "ending": record["ending"]})
        if outcome == "verdict":
            verdicts[record["verdict"]] = verdicts.get(record["verdict"], 0) + 1
        elif outcome == "hang":
            hangs.append(record["path"])
        elif outcome == "crash":
            group = groups.setdefault(record["group"], {
                "group": record["group"], "signature": record["signature"], "files": [],
                "reproducer": record.get("reproducer"), "reproduced": 0})
            group["files"].append(record["path"])
            group["reproduced"] += 1 if record.get("reproduced") else 0
    ordered = sorted(groups.values(), key=lambda g: (-len(g["files"]), g["signature"]))
    for group in ordered:
        group["count"] = len(group["files"])
    return {"files": files, "verdicts": dict(sorted(verdicts.items())), "hangs": hangs,
            "crashes": sum(g["count"] for g in ordered), "groups": ordered,
            "runs that ended badly after their last line": ends}


def read_records(lines):
    """Outcome records from JSON Lines; the last record of a path wins."""
    by_path = {}
    for line in lines:
        line = line.strip()
        if line:
            record = json.loads(line)
            by_path[record["path"]] = record
    return by_path
