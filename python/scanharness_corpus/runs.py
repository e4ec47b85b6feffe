"""A finished run's output folder read back, compactly: every file's last
outcome, the crash and hang groups with one example's details each, the
run's time marks and its summary. Used by the report and the diff, which
must handle runs of a million records in little memory, so nothing here
keeps a whole record longer than it takes to read it.

Reading is tolerant: fields it does not know are ignored, and a line that
is not a JSON object (a torn last line, a damaged one) is skipped and
counted, never fatal."""
import json
import os
import re
import sys
from dataclasses import dataclass, field
from typing import Any, Iterable, TextIO

RESULTS = "results.jsonl"
SUMMARY = "summary.json"
# Outcomes that are a file's result; any other outcome a run records (a
# folder's run that ended badly, an entry without a result) is kept apart.
FILE_OUTCOMES = ("verdict", "crash", "hang")
# How many files of a group are kept by name; the rest are counted.
KEEP_FILES = 50
DEFAULT_CLEAN = ("OK",)
# The runner's common line, a verdict, read without the whole JSON parser
# (a million of them are most of a large run): its path, its verdict and
# its time mark, each a JSON text.
VERDICT_LINE = re.compile(r'\{"path": ("(?:[^"\\]|\\.)*"), "outcome": "verdict", '
                          r'"verdict": ("(?:[^"\\]|\\.)*")(?:, "t": ([0-9.e+-]+))?\}\s*$')


def json_text(literal: str) -> str:
    """A JSON string literal's text."""
    if "\\" in literal:
        value = json.loads(literal)
        return value if isinstance(value, str) else str(value)
    return literal[1:-1]


class RunError(Exception):
    """A run's output folder could not be read at all."""


@dataclass
class Group:
    """A crash group, or a group of hangs with the same stacks."""
    group: str
    signature: str
    count: int = 0
    files: list[str] = field(default_factory=list)
    reproducer: str | None = None
    frames: list[dict[str, Any]] = field(default_factory=list)
    ending: str = ""


@dataclass
class Run:
    folder: str
    # path -> (outcome, value): ("verdict", text), ("crash", group),
    # ("hang", group or ""), or (other outcome, "").
    outcomes: dict[str, tuple[str, str]] = field(default_factory=dict)
    crash_groups: dict[str, Group] = field(default_factory=dict)
    hang_groups: dict[str, Group] = field(default_factory=dict)
    # (time, records) for each record that carries a time "t": the records
    # since the mark before it in the file, itself included. Sorted by path
    # (a merged run) or not, the counts add up by time.
    marks: list[tuple[float, int]] = field(default_factory=list)
    since_mark: int = 0
    records: int = 0
    skipped: int = 0
    ends: list[dict[str, str]] = field(default_factory=list)
    others: dict[str, int] = field(default_factory=dict)
    hashes: dict[str, str] = field(default_factory=dict)
    summary: dict[str, Any] = field(default_factory=dict)

    def banner(self) -> str | None:
        """The engine's banner as the run recorded it, if it did."""
        for key in ("banner", "engine", "version"):
            value = self.summary.get(key)
            if isinstance(value, str):
                return value
            if isinstance(value, dict) and isinstance(value.get("banner"), str):
                return value["banner"]
        return None


def is_clean(verdict: str, clean: Iterable[str] = DEFAULT_CLEAN) -> bool:
    """Whether a verdict means nothing was found: it is one of `clean`, or
    one of them followed by a space and more ("OK (not a regular file)")."""
    for text in clean:
        if verdict == text or verdict.startswith(text + " "):
            return True
    return False


def hang_signature(record: dict[str, Any]) -> str:
    """The signature a hang record carries (from its stacks), or a plain
    one when the run recorded no stacks."""
    value = record.get("signature")
    return value if isinstance(value, str) and value else "hang | no stacks"


def read_run(folder: str, warn: TextIO | None = sys.stderr) -> Run:
    """Reads an output folder (results.jsonl, and summary.json where there
    is one); raises RunError when there are no results to read."""
    run = Run(folder=folder)
    path = os.path.join(folder, RESULTS)
    try:
        stream = open(path, encoding="utf-8", errors="surrogateescape")
    except OSError as error:
        raise RunError("%s: %s" % (path, error.strerror)) from error
    with stream:
        read_lines(run, stream)
    try:
        with open(os.path.join(folder, SUMMARY), encoding="utf-8") as f:
            summary = json.load(f)
        if isinstance(summary, dict):
            run.summary = summary
    except (OSError, ValueError):
        pass
    if run.skipped and warn is not None:
        print("scanharness-corpus: %s: %d line(s) that are no record skipped"
              % (path, run.skipped), file=warn)
    return run


def read_lines(run: Run, lines: Iterable[str]) -> None:
    """Takes records from JSON Lines into `run`: the last record of a path
    wins, as it does for a resumed run."""
    shared: dict[tuple[str, str], tuple[str, str]] = {}
    outcomes = run.outcomes
    for line in lines:
        quick = VERDICT_LINE.match(line)
        if quick is not None:
            try:
                path, value = json_text(quick.group(1)), json_text(quick.group(2))
                stamp = float(quick.group(3)) if quick.group(3) is not None else None
            except ValueError:
                run.skipped += 1
                continue
            run.records += 1
            mark(run, stamp)
            key = ("verdict", value)
            outcomes[path] = shared.setdefault(key, key)
            continue
        if not line.strip():
            continue
        try:
            record = json.loads(line)
            path = record["path"]
            outcome = record["outcome"]
        except (ValueError, KeyError, TypeError):
            run.skipped += 1
            continue
        if not isinstance(path, str) or not isinstance(outcome, str):
            run.skipped += 1
            continue
        run.records += 1
        stamp = record.get("t")
        mark(run, float(stamp) if isinstance(stamp, (int, float)) else None)
        digest = record.get("sha256")
        if isinstance(digest, str):
            run.hashes[path] = digest
        if outcome == "verdict":
            value = str(record.get("verdict", ""))
        elif outcome == "crash":
            value = str(record.get("group", ""))
            if value not in run.crash_groups:
                run.crash_groups[value] = example_group(value, record)
        elif outcome == "hang":
            sig = hang_signature(record)
            value = str(record.get("group", "")) if "group" in record else ""
            if value not in run.hang_groups:
                group = example_group(value, record)
                group.signature = sig
                run.hang_groups[value] = group
        else:
            if outcome == "run-end":
                run.ends.append({"folder": path, "ending": str(record.get("ending", ""))})
            else:
                run.others[outcome] = run.others.get(outcome, 0) + 1
            continue
        key = (outcome, value)
        outcomes[path] = shared.setdefault(key, key)
    count_groups(run)


def mark(run: Run, stamp: float | None) -> None:
    """Counts a record towards the next time mark, or makes one."""
    run.since_mark += 1
    if stamp is not None:
        run.marks.append((stamp, run.since_mark))
        run.since_mark = 0


def example_group(group: str, record: dict[str, Any]) -> Group:
    """A group described by its first record."""
    frames = record.get("frames")
    found = record.get("record")
    if isinstance(found, dict):
        # The faulting thread of the crash record, named by the reader.
        for stack in found.get("stacks") or []:
            if isinstance(stack, dict) and stack.get("role") == "faulting":
                frames = stack.get("frames") or frames
                break
    if isinstance(record.get("stacks"), list) and record["stacks"]:
        first = record["stacks"][0]
        if isinstance(first, dict):
            frames = first.get("frames") or frames
    return Group(group=group, signature=str(record.get("signature", "")),
                 reproducer=record.get("reproducer") if isinstance(
                     record.get("reproducer"), str) else None,
                 frames=[f for f in frames if isinstance(f, dict)]
                 if isinstance(frames, list) else [],
                 ending=str(record.get("ending", "")))


def count_groups(run: Run) -> None:
    """Each group's count and first files, from the final outcomes."""
    for group in list(run.crash_groups.values()) + list(run.hang_groups.values()):
        group.count = 0
        group.files = []
    for path in sorted(run.outcomes):
        outcome, value = run.outcomes[path]
        groups = run.crash_groups if outcome == "crash" else \
            run.hang_groups if outcome == "hang" else None
        if groups is None:
            continue
        group = groups[value]
        group.count += 1
        if len(group.files) < KEEP_FILES:
            group.files.append(path)
    for groups in (run.crash_groups, run.hang_groups):
        for key in [k for k, g in groups.items() if g.count == 0]:
            del groups[key]


def ordered(groups: dict[str, Group]) -> list[Group]:
    """Groups largest first, then by signature."""
    return sorted(groups.values(), key=lambda g: (-g.count, g.signature))
