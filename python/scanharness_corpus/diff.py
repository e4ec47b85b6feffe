"""What changed between two runs over a corpus: files whose verdict
changed, crash groups new, gone or of another size, hangs new and gone,
and whether any of it is a regression (a new crash group, a new hang, a
lost detection), so that a CI job can gate an engine release on it.

A sample is the same sample in both runs when it has the same path, or,
for paths that only one run has, the same content hash: a renamed or
moved sample is no change. The hashes come from the records where a run
wrote them, else from the corpus folders the diff is given."""
import hashlib
import json
import os
import stat
import sys
from dataclasses import dataclass, field
from typing import Any, Iterable, TextIO

from .runs import DEFAULT_CLEAN, Group, Run, RunError, is_clean, read_run

# Exit statuses of `scanharness-corpus diff`.
SAME, REGRESSED, USAGE, UNREADABLE, CHANGED = 0, 1, 2, 3, 4
# Entries listed per section in the text form; JSON lists them all.
TEXT_LIMIT = 20


@dataclass
class FileChange:
    path: str
    old: str
    new: str
    old_path: str | None = None   # where a renamed sample was before

    def as_json(self) -> dict[str, str]:
        value = {"path": self.path, "old": self.old, "new": self.new}
        if self.old_path is not None:
            value["old path"] = self.old_path
        return value


@dataclass
class GroupChange:
    group: str
    signature: str
    old: int
    new: int
    example: str

    def as_json(self) -> dict[str, Any]:
        return {"group": self.group, "signature": self.signature, "old": self.old,
                "new": self.new, "example": self.example}


@dataclass
class Diff:
    old: str
    new: str
    detections_gained: list[FileChange] = field(default_factory=list)
    detections_lost: list[FileChange] = field(default_factory=list)
    verdicts_changed: list[FileChange] = field(default_factory=list)
    outcomes_changed: list[FileChange] = field(default_factory=list)
    groups_new: list[GroupChange] = field(default_factory=list)
    groups_gone: list[GroupChange] = field(default_factory=list)
    groups_resized: list[GroupChange] = field(default_factory=list)
    hangs_new: list[str] = field(default_factory=list)
    hangs_gone: list[str] = field(default_factory=list)
    added: list[str] = field(default_factory=list)
    removed: list[str] = field(default_factory=list)
    renamed: list[tuple[str, str]] = field(default_factory=list)

    def regressed(self) -> bool:
        return bool(self.groups_new or self.hangs_new or self.detections_lost)

    def changed(self) -> bool:
        return any((self.detections_gained, self.detections_lost, self.verdicts_changed,
                    self.outcomes_changed, self.groups_new, self.groups_gone,
                    self.groups_resized, self.hangs_new, self.hangs_gone, self.added,
                    self.removed))

    def status(self) -> int:
        return REGRESSED if self.regressed() else CHANGED if self.changed() else SAME

    def as_json(self) -> dict[str, Any]:
        return {
            "old": self.old, "new": self.new,
            "regressed": self.regressed(), "changed": self.changed(),
            "detections gained": [c.as_json() for c in self.detections_gained],
            "detections lost": [c.as_json() for c in self.detections_lost],
            "verdicts changed": [c.as_json() for c in self.verdicts_changed],
            "outcomes changed": [c.as_json() for c in self.outcomes_changed],
            "crash groups new": [g.as_json() for g in self.groups_new],
            "crash groups gone": [g.as_json() for g in self.groups_gone],
            "crash groups resized": [g.as_json() for g in self.groups_resized],
            "hangs new": self.hangs_new, "hangs gone": self.hangs_gone,
            "samples added": self.added, "samples removed": self.removed,
            "samples renamed": [{"old path": a, "path": b} for a, b in self.renamed],
        }


def describe(outcome: tuple[str, str]) -> str:
    """An outcome as one short text: the verdict, "crash GROUP", "hang"."""
    kind, value = outcome
    if kind == "verdict":
        return value
    return "%s %s" % (kind, value) if value else kind


def file_hash(path: bytes) -> str | None:
    """The SHA-256 of a regular file's content; None for anything else or
    a file that cannot be read (never blocks on a FIFO or a device)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        digest = hashlib.sha256()
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                return digest.hexdigest()
            digest.update(chunk)
    except OSError:
        return None
    finally:
        os.close(fd)


def hashes_of(paths: Iterable[str], run: Run, corpus: str | None) -> dict[str, str]:
    """Content hashes of `paths`: from the run's records, else read from
    `corpus` where given (never from outside it, whatever a path says)."""
    found: dict[str, str] = {}
    for path in paths:
        digest = run.hashes.get(path)
        inside = not path.startswith("/") and ".." not in path.split("/")
        if digest is None and corpus is not None and inside:
            digest = file_hash(os.path.join(os.fsencode(corpus), os.fsencode(path)))
        if digest is not None:
            found[path] = digest
    return found


def pair_renamed(old_only: list[str], new_only: list[str], old_hashes: dict[str, str],
                 new_hashes: dict[str, str]) -> list[tuple[str, str]]:
    """Old and new paths of the same content, each used once, in path
    order, so that the pairing does not depend on the order of reading."""
    waiting: dict[str, list[str]] = {}
    for path in sorted(new_only, reverse=True):
        if path in new_hashes:
            waiting.setdefault(new_hashes[path], []).append(path)
    pairs = []
    for path in sorted(old_only):
        candidates = waiting.get(old_hashes.get(path, ""))
        if candidates:
            pairs.append((path, candidates.pop()))
    return pairs


def compare(old: Run, new: Run, clean: Iterable[str] = DEFAULT_CLEAN,
            old_corpus: str | None = None, new_corpus: str | None = None) -> Diff:
    clean = tuple(clean)
    result = Diff(old=old.folder, new=new.folder)
    old_only = [p for p in old.outcomes if p not in new.outcomes]
    new_only = [p for p in new.outcomes if p not in old.outcomes]
    renamed: list[tuple[str, str]] = []
    if old_only and new_only:
        renamed = pair_renamed(old_only, new_only, hashes_of(old_only, old, old_corpus),
                               hashes_of(new_only, new, new_corpus))
    result.renamed = renamed
    paired_old = {a for a, _ in renamed}
    paired_new = {b for _, b in renamed}
    result.removed = sorted(p for p in old_only if p not in paired_old)
    result.added = sorted(p for p in new_only if p not in paired_new)

    pairs = [(p, p) for p in sorted(old.outcomes) if p in new.outcomes]
    pairs += sorted(renamed, key=lambda pair: pair[1])
    for old_path, path in pairs:
        before, after = old.outcomes[old_path], new.outcomes[path]
        if before == after:
            continue
        change = FileChange(path, describe(before), describe(after),
                            old_path if old_path != path else None)
        was_detected = before[0] == "verdict" and not is_clean(before[1], clean)
        is_detected = after[0] == "verdict" and not is_clean(after[1], clean)
        if was_detected and not is_detected:
            result.detections_lost.append(change)
        elif is_detected and not was_detected:
            result.detections_gained.append(change)
        elif before[0] == "verdict" and after[0] == "verdict":
            result.verdicts_changed.append(change)
        else:
            result.outcomes_changed.append(change)
        if after[0] == "hang" and before[0] != "hang":
            result.hangs_new.append(path)
        if before[0] == "hang" and after[0] != "hang":
            result.hangs_gone.append(path)
    result.hangs_new += [p for p in result.added if new.outcomes[p][0] == "hang"]
    result.hangs_gone += [p for p in result.removed if old.outcomes[p][0] == "hang"]
    result.hangs_new.sort()
    result.hangs_gone.sort()
    compare_groups(result, old.crash_groups, new.crash_groups)
    return result


def compare_groups(result: Diff, old: dict[str, Group], new: dict[str, Group]) -> None:
    for key, group in new.items():
        if key not in old:
            result.groups_new.append(GroupChange(key, group.signature, 0, group.count,
                                                 group.files[0] if group.files else ""))
        elif old[key].count != group.count:
            result.groups_resized.append(GroupChange(key, group.signature, old[key].count,
                                                     group.count,
                                                     group.files[0] if group.files else ""))
    for key, group in old.items():
        if key not in new:
            result.groups_gone.append(GroupChange(key, group.signature, group.count, 0,
                                                  group.files[0] if group.files else ""))
    for changes in (result.groups_new, result.groups_gone, result.groups_resized):
        changes.sort(key=lambda g: (-max(g.old, g.new), g.signature))


def shown(text: str) -> str:
    """A path or verdict for a terminal: control characters escaped, so a
    name cannot forge lines or move the cursor."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def write_text(diff: Diff, out: TextIO, limit: int = TEXT_LIMIT) -> None:
    status = "REGRESSED" if diff.regressed() else "changed" if diff.changed() else "no change"
    out.write("%s -> %s: %s\n" % (shown(diff.old), shown(diff.new), status))

    def section(title: str, items: list[str]) -> None:
        if not items:
            return
        out.write("%s: %d\n" % (title, len(items)))
        for item in items[:limit]:
            out.write("  %s\n" % item)
        if len(items) > limit:
            out.write("  ... and %d more (--json lists all)\n" % (len(items) - limit))

    def files(changes: list[FileChange]) -> list[str]:
        return ["%s: %s -> %s%s" % (shown(c.path), shown(c.old), shown(c.new),
                                    " (was %s)" % shown(c.old_path) if c.old_path else "")
                for c in changes]

    def groups(changes: list[GroupChange]) -> list[str]:
        return ["%s  %d -> %d  %s  e.g. %s"
                % (g.group, g.old, g.new, shown(g.signature), shown(g.example))
                for g in changes]

    section("crash groups new", groups(diff.groups_new))
    section("hangs new", [shown(p) for p in diff.hangs_new])
    section("detections lost", files(diff.detections_lost))
    section("crash groups gone", groups(diff.groups_gone))
    section("crash groups resized", groups(diff.groups_resized))
    section("hangs gone", [shown(p) for p in diff.hangs_gone])
    section("detections gained", files(diff.detections_gained))
    section("verdicts changed", files(diff.verdicts_changed))
    section("outcomes changed", files(diff.outcomes_changed))
    section("samples added", [shown(p) for p in diff.added])
    section("samples removed", [shown(p) for p in diff.removed])
    section("samples renamed (no change)",
            ["%s -> %s" % (shown(a), shown(b)) for a, b in diff.renamed])


def load_pair(old: str, new: str) -> tuple[Run, Run]:
    return read_run(old), read_run(new)


def main(args: Any) -> int:
    """`scanharness-corpus diff OLD NEW`."""
    try:
        old, new = load_pair(args.old, args.new)
    except RunError as error:
        print("scanharness-corpus: %s" % error, file=sys.stderr)
        return UNREADABLE
    clean = tuple(args.clean) if args.clean else DEFAULT_CLEAN
    corpus = args.corpus
    result = compare(old, new, clean, args.old_corpus or corpus, corpus)
    if args.json:
        json.dump(result.as_json(), sys.stdout, ensure_ascii=True, indent=1)
        sys.stdout.write("\n")
    else:
        write_text(result, sys.stdout)
    return result.status()


def add_parser(commands: Any) -> None:
    """The `diff` subcommand on the program's command line."""
    parser = commands.add_parser(
        "diff", help="what changed between two runs",
        description="Compares two runs' output folders. Exit status: 0 no change, 1 regressed "
                    "(a new crash group, a new hang, a lost detection), 4 changed without "
                    "regression, 2 usage, 3 a run could not be read.")
    parser.add_argument("old", help="the earlier run's output folder")
    parser.add_argument("new", help="the later run's output folder")
    parser.add_argument("--json", action="store_true", help="JSON instead of text")
    parser.add_argument("--corpus",
                        help="the corpus of the later run: paths that only one run has are "
                             "matched by their content hash")
    parser.add_argument("--old-corpus", help="the corpus of the earlier run, where it differs")
    parser.add_argument("--clean", action="append", metavar="VERDICT",
                        help="a verdict that means nothing was found (repeatable; default OK)")
    parser.set_defaults(handler=main)
