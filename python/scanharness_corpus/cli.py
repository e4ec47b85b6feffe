"""scanharness-corpus: the command line, the output folder, the pre-flight
run, the workers, progress, and the merge of shards."""
import argparse
import errno
import fcntl
import json
import math
import os
import queue
import re
import signal
import sys
import threading
import time
from collections import Counter, deque
from typing import Any, Callable, NamedTuple, TextIO, cast

from . import core, runner

RESULTS = "results.jsonl"
SUMMARY = "summary.json"
LOCK = "lock"
RUNNING = "running"   # the harness runs under way (runner.RunLog)
EXIT_OK, EXIT_FOUND, EXIT_USAGE, EXIT_ERROR = 0, 1, 2, 3
EXIT_NO_HARNESS = 4   # the pre-flight run found a harness that cannot run
EXIT_OUTPUT = 5       # the runner's own output could not be written
# Entries left unscanned by design; any other reason makes the run's status 3.
DELIBERATE = (core.SPECIAL, core.FOLDER_LINK)


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a whole number" % text) from None
    if value < 1:
        raise argparse.ArgumentTypeError("%s is less than 1" % text)
    return value


def seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number of seconds" % text) from None
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError("%s is not a time above 0 seconds" % text)
    return value


def shard_option(text: str) -> tuple[int, int]:
    try:
        return core.parse_shard(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def default_jobs() -> int:
    """The processors this process may use: its affinity, and its control
    group's CPU quota where it has one."""
    try:
        with open("/sys/fs/cgroup/cpu.max", encoding="ascii") as f:
            cpu_max: str | None = f.read()
    except OSError:
        cpu_max = None
    return core.cpu_limit(len(os.sched_getaffinity(0)), cpu_max)


def warn(message: str) -> None:
    print("scanharness-corpus: %s" % message, file=sys.stderr)


class Progress:
    """Files done of the total, files per second (of this run), crashes and
    hangs so far, time left: a bar on a terminal, plain lines every few
    seconds elsewhere, nothing when quiet. It moves with every file. The
    total grows as the walk finds more."""

    def __init__(self, total: int, done: int, quiet: bool, stream: TextIO) -> None:
        self.total, self.quiet, self.stream = total, quiet, stream
        self.done = self.earlier = done
        self.crashes = self.hangs = 0
        self.start = time.monotonic()
        self.last = 0.0
        self.terminal = stream.isatty()
        self.lock = threading.Lock()
        self.bar: Any = None
        self.tried_bar = False

    def found(self, count: int, earlier: int) -> None:
        """The walk found `count` more entries, `earlier` of them done by
        an earlier run."""
        with self.lock:
            self.total += count
            self.done += earlier
            self.earlier += earlier

    def files(self, count: int) -> None:
        with self.lock:
            self.done += count
            self.show()

    def outcomes(self, records: list[dict[str, Any]]) -> None:
        with self.lock:
            for record in records:
                self.crashes += record["outcome"] == "crash"
                self.hangs += record["outcome"] in ("hang", "flood")

    def show(self, final: bool = False) -> None:
        if self.quiet:
            return
        now = time.monotonic()
        if not final and now - self.last < (0.2 if self.terminal else 5.0):
            return
        self.last = now
        if self.terminal and not self.tried_bar:
            # Made at the first showing: nothing is shown before the scan.
            self.tried_bar = True
            try:
                import tqdm  # Debian's python3-tqdm, where installed
                self.bar = tqdm.tqdm(total=self.total, initial=self.done, file=self.stream,
                                     unit="file", smoothing=0.1)
            except ImportError:
                pass
        if self.bar is not None:
            self.bar.total = self.total
            self.bar.n = self.done
            self.bar.set_postfix_str("%d crashes, %d hangs" % (self.crashes, self.hangs),
                                     refresh=False)
            self.bar.refresh()
            if final:
                self.bar.close()
            return
        elapsed = max(now - self.start, 1e-6)
        rate = (self.done - self.earlier) / elapsed
        left = (self.total - self.done) / rate if rate > 0 else 0
        line = "%d/%d files, %.0f files/s, %d crashes, %d hangs, %s left" % (
            self.done, self.total, rate, self.crashes, self.hangs, clock(left))
        if self.terminal:
            width = 24
            filled = width * self.done // max(self.total, 1)
            self.stream.write("\r[%s%s] %s\033[K" % ("#" * filled, "." * (width - filled), line))
            if final:
                self.stream.write("\n")
        else:
            self.stream.write(line + "\n")
        self.stream.flush()


def clock(value: float) -> str:
    whole = int(value)
    return "%d:%02d:%02d" % (whole // 3600, whole // 60 % 60, whole % 60)


def find_program(name: str, given: str | None) -> str | None:
    """The program given, else the one beside this program, else the first
    on PATH."""
    if given:
        return os.path.abspath(given)
    for folder in [os.path.dirname(os.path.abspath(sys.argv[0]))] + os.get_exec_path():
        candidate = os.path.join(folder or ".", name)
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return os.path.abspath(candidate)
    return None


class ResultsFile:
    """results.jsonl, appended to whole records at a time: a kill or a full
    disk leaves at worst a torn last line, which reading skips. A failed
    write raises OutputFailed.

    A run's verdicts, the bulk of the records, are made and written by a
    thread of their own while the next run goes on; every other record is
    written after them, in the order given. The records of this run are
    kept (`records`), but for the verdicts written straight from the
    harness's bytes, which are only counted (`plain`, and with their unit's
    names)."""

    def __init__(self, path: str, progress: Progress | None,
                 on_failure: Callable[[], None] = lambda: None) -> None:
        self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
        self.lock = threading.Lock()
        self.progress = progress
        self.records: dict[bytes, dict[str, Any]] = {}
        self.plain: Counter[bytes] = Counter()
        self.on_failure = on_failure
        self.failed: runner.OutputFailed | None = None
        self.queue: queue.Queue[tuple[runner.Unit, core.OutputReader, list[core.Taken],
                                      float] | None] = queue.Queue()
        self.writer = threading.Thread(target=self._write_verdicts, name="results",
                                       daemon=True)
        self.writer.start()

    def __call__(self, records: list[dict[str, Any]]) -> None:
        if records:
            self.flush()
            self._write(records, [core.record_key(r) for r in records])
            if self.progress is not None:
                self.progress.outcomes(records)

    def verdicts(self, unit: runner.Unit, reader: core.OutputReader,
                 taken: list[core.Taken]) -> None:
        """Takes a run's verdict lines, to be written by the writer."""
        if self.failed is not None:
            raise self.failed
        if taken:
            self.queue.put((unit, reader, taken, time.time()))

    def flush(self) -> None:
        """Waits until every verdict taken is written; raises OutputFailed
        if one could not be."""
        self.queue.join()
        if self.failed is not None:
            raise self.failed

    def _write_verdicts(self) -> None:
        while True:
            item = self.queue.get()
            try:
                if item is None:
                    return
                if self.failed is None:
                    self._write_taken(*item)
            except runner.OutputFailed as error:
                self.failed = error
                self.on_failure()
            finally:
                self.queue.task_done()

    def _write_taken(self, unit: runner.Unit, reader: core.OutputReader,
                     taken: list[core.Taken], ended: float) -> None:
        """A run's verdicts as its reader took them. The last record, which
        carries the time, is written the general way."""
        for i, item in enumerate(taken):
            last = ended if i == len(taken) - 1 else None
            if isinstance(item, core.Plain) and self._write_plain(unit, item, last):
                continue
            self._write(*runner.line_records(unit, reader.lines_of(item), last))

    def _write_plain(self, unit: runner.Unit, block: core.Plain, ended: float | None) -> bool:
        """Lines taken whole, written straight from their bytes where every
        name and verdict is plain ASCII (nothing JSON escapes) and every name
        printed as it is; False where they are not. Their verdicts are
        counted, not kept as records."""
        data, count = block.data, len(block.names)
        prefix = unit.prefix
        if not block.verbatim or data.translate(None, PLAIN_CHARS) != LINE_MARKS * count \
                or prefix.translate(None, PLAIN_CHARS):
            return False
        # Each line's one tab is its separator's: the verdicts are what
        # follows each one.
        verdicts = data.replace(core.LINE_END, b"\t").split(b"\t")[1::2]
        head, tail = data, b""
        if ended is not None:
            at = data.rfind(core.LINE_END, 0, len(data) - 2)
            at = at + 2 if at >= 0 else 0
            head, tail = data[:at], data[at:]
        out = b""
        if head:
            out = b'{"path": "' + prefix + head[:-2].replace(
                core.LINE_END, b'"}\n{"path": "' + prefix).replace(
                core.SEPARATOR, b'", "outcome": "verdict", "verdict": "') + b'"}\n'
        if tail:
            out += record_line({"path": (prefix + block.names[-1]).decode("ascii"),
                                "outcome": "verdict", "verdict": verdicts[-1].decode("ascii"),
                                "t": round(cast(float, ended), 3)}).encode("ascii")
        self._write([], [], out)
        self.plain.update(verdicts)
        unit.plain.append(block.names)
        unit.plain_count += count
        return True

    def _write(self, records: list[dict[str, Any]], keys: list[bytes],
               data: bytes | None = None) -> None:
        """Writes the records (`data`: their lines, where made already) and
        keeps them."""
        if data is None:
            data = "".join([record_line(r) for r in records]).encode("ascii")
        with self.lock:
            view = memoryview(data)
            try:
                while view:
                    view = view[os.write(self.fd, view):]
            except OSError as error:
                raise runner.OutputFailed("%s: %s" % (RESULTS, error.strerror)) from None
            self.records.update(zip(keys, records))

    def close(self) -> None:
        """Writes what is left to write and closes the file."""
        self.queue.put(None)
        self.writer.join()
        os.close(self.fd)


def record_line(record: dict[str, Any]) -> str:
    """One line of results.jsonl: ASCII JSON. The common record, a plain
    verdict, is put together from its two strings, as json.dumps would
    write it (there are as many of them as files)."""
    if len(record) == 3 and "verdict" in record and "path" in record:
        return '{"path": %s, "outcome": "verdict", "verdict": %s}\n' % (
            json_string(record["path"]), json_string(record["verdict"]))
    return json.dumps(record, ensure_ascii=True) + "\n"


# Text that JSON writes between its quotes as it is, and such bytes; what
# else a line of plain verdicts holds: the separator's tab and the line end.
PLAIN_JSON = re.compile(r"[\x20\x21\x23-\x5b\x5d-\x7e]*")
PLAIN_CHARS = bytes(b for b in range(0x20, 0x7F) if b not in b'"\\')
LINE_MARKS = b"\t\r\n"


def json_string(text: str) -> str:
    """`text` as an ASCII JSON string, as json.dumps writes it."""
    if PLAIN_JSON.fullmatch(text):
        return '"' + text + '"'
    return json.dumps(text)


def read_results(path: str, repair: bool = False) -> core.ReadBack:
    """The records of a results file, with a warning for each line that is
    no record; `repair` cuts a torn last line off so that what is appended
    next starts on a line of its own."""
    with open(path, "rb") as f:
        data = f.read()
    done = core.read_records(data)
    if done.torn:
        warn("%s: its last line was cut short (a kill or a full disk): ignored" % path)
        if repair:
            os.truncate(path, data.rfind(b"\n") + 1)
    if done.broken:
        warn("%s: line(s) %s are no records: ignored" % (
            path, ", ".join(map(str, done.broken[:10]))))
    return done


def write_summary(out: str, summary: dict[str, Any]) -> None:
    """summary.json, replaced whole: a reader never sees half of one."""
    path = os.path.join(out, SUMMARY)
    try:
        with open(path + ".new", "w", encoding="ascii") as f:
            json.dump(summary, f, indent=2, ensure_ascii=True)
            f.write("\n")
        os.replace(path + ".new", path)
    except OSError as error:
        try:
            os.unlink(path + ".new")
        except OSError:
            pass
        raise runner.OutputFailed("%s: %s" % (SUMMARY, error.strerror)) from None


def print_summary(summary: dict[str, Any], out: str) -> None:
    """The short summary on standard output. Paths are shown escaped, so no
    name can start a line of its own."""
    if summary.get("banner") is not None:
        print("engine: %s" % core.display(summary["banner"].encode("utf-8", "replace")))
    print("%d files: %s" % (summary["files"], ", ".join(
        "%d %s" % (count, core.display(verdict.encode("utf-8", "replace")))
        for verdict, count in summary["verdicts"].items()) or "none"))
    print("%d crashes in %d groups, %d hangs, %d floods" % (
        summary["crashes"], len(summary["groups"]), len(summary["hangs"]),
        len(summary.get("floods", []))))
    for group in summary["groups"]:
        print("  %s  %d file(s)  %s" % (group["group"], group["count"],
                                        core.display(group["signature"].encode())))
        print("    e.g. %s" % core.display(group["files"][0].encode()))
        print("    reproduce: %s" % group["reproducer"])
    for kind in ("hangs", "floods"):
        for path in summary.get(kind, []):
            print("  %s: %s" % (kind[:-1], core.display(path.encode())))
    for end in summary.get("runs that ended badly after their last line", []):
        print("  after the last line of %s: %s" % (core.display(end["folder"].encode()),
                                                   end["ending"]))
        if end.get("reproducer"):
            print("    reproduce: %s" % end["reproducer"])
    for reason, paths in summary.get("unscanned", {}).items():
        print("  not scanned (%s): %d, e.g. %s" % (core.display(reason.encode()), len(paths),
                                                   core.display(paths[0].encode())))
    if "shard source" in summary:
        print("shard %s, chosen by %s" % (summary["shard"], summary["shard source"]))
    if "walked" in summary:
        print("%d entries walked, %d with an outcome%s" % (
            summary["walked"], summary["with an outcome"],
            "" if summary["complete"] else ": NOT COMPLETE"))
    print("results: %s, summary: %s" % (os.path.join(out, RESULTS), os.path.join(out, SUMMARY)))


class Preflight(NamedTuple):
    """What the harness does in an empty folder."""
    banner: str
    seconds: float
    startup: str = ""       # printed besides its banner
    error: str = ""         # written to standard error
    ending: str = "exit 0"

    def as_json(self) -> dict[str, Any]:
        return {"banner": self.banner, "seconds": round(self.seconds, 3),
                "other output": self.startup, "standard error": self.error,
                "ending": self.ending}


class CannotRun(Exception):
    """The harness cannot run at all."""


def preflight(harness: runner.Harness, work_root: bytes) -> Preflight:
    """Runs the harness once in an empty folder: does the engine load, what
    is its banner, does it print anything else, how long does start-up
    take. The limit for a start-up is set from it."""
    folder = runner.make_folder(work_root, b"preflight-")
    fd = os.open(folder, runner.DIR_FLAGS)
    try:
        result = harness.run(fd, [], startup_limit=max(300.0, harness.timeout))
    finally:
        os.close(fd)
        os.rmdir(folder)
    said = runner.text((result.reader.startup + result.error)[:2000]).strip()
    if result.reader.banner is None:
        raise CannotRun("the harness %s cannot run (%s, no banner)%s" % (
            harness.program, result.ending(), ": " + said if said else ""))
    stray = result.reader.startup + result.reader.stray
    found = Preflight(runner.text(result.reader.banner), result.seconds, runner.text(stray),
                      runner.text(result.error), result.ending())
    harness.startup_limit = max(harness.startup_limit, 10 * result.seconds + 30)
    return found


def batch_size(args: argparse.Namespace, shard: core.Shard | None) -> int:
    """Files of a folder per unit of work: as given; by default 5000 where
    workers or shards share the work, and no cut for a single worker on a
    whole corpus, which then scans every folder in place (0)."""
    if args.batch is not None:
        return int(args.batch)
    return 5000 if args.jobs > 1 or shard is not None else 0


class Plan(NamedTuple):
    """The work of a shard, after the whole walk."""
    units: list[runner.Unit]
    skipped: list[tuple[bytes, str]]


def plan(found: runner.Walk, shard: core.Shard) -> Plan:
    shares = core.assign_shards([(u.key, len(u.names)) for u in found.units], shard.count)
    return Plan([u for u in found.units if shares[u.key] == shard.index],
                [s for s in found.skipped if core.shard_of(s[0], shard.count) == shard.index])


class Feed:
    """The work of this run as the walk finds it, for the workers: units of
    work, and the entries that have a reason instead of a scan (to be
    recorded). What an earlier run did (`done`) is left out, and counted
    as done. A worker takes a unit once there are as many as workers, or
    the walk is over: when there are fewer, the largest are cut first
    (runner.spread), as if the whole walk had come before."""

    def __init__(self, jobs: int, done: dict[bytes, dict[str, Any]],
                 progress: Progress, first: set[bytes] | None = None) -> None:
        self.jobs, self.done, self.progress = jobs, done, progress
        # Files scanned alone before the rest (suspects), left out here.
        self.first = first or set()
        self.cond = threading.Condition()
        self.queue: deque[runner.Unit] = deque()
        self.skips: list[tuple[bytes, str]] = []
        self.units: list[runner.Unit] = []        # every unit of this run from the walk
        self.suspects: list[runner.Unit] = []     # and those scanned before them
        self.skipped: list[tuple[bytes, str]] = []
        self.walked = 0                           # entries of this run's share
        self.paths: set[bytes] = set()            # their paths, when resumed
        self.resumed = bool(done or self.first)
        self.finished = False
        self.walk: runner.Walk | None = None      # the whole walk, once over
        self.error: BaseException | None = None

    def unit(self, unit: runner.Unit) -> None:
        count = len(unit.names)
        first = 0
        if self.resumed:
            prefix = unit.prefix
            self.paths.update([prefix + n for n in unit.names])
            left = [n for n in unit.names if prefix + n not in self.done]
            if self.first:
                first = len(left)
                left = [n for n in left if prefix + n not in self.first]
                first -= len(left)
            # A folder run in place scans all of it: a resumed one runs on links.
            unit.whole = unit.whole and len(left) == count
            unit.names = left
        with self.cond:
            self.walked += count
            if unit.names:
                self.units.append(unit)
                self.queue.append(unit)
                self.cond.notify()
        self.progress.found(count, count - len(unit.names) - first)

    def skip(self, path: bytes, reason: str) -> None:
        earlier = path in self.done
        with self.cond:
            self.walked += 1
            self.skipped.append((path, reason))
            if self.resumed:
                self.paths.add(path)
            if not earlier:
                self.skips.append((path, reason))
                self.cond.notify()
        self.progress.found(1, int(earlier))

    def finish(self, walk: runner.Walk | None = None,
               error: BaseException | None = None) -> None:
        """The walk is over (`walk`), stopped (neither), or failed."""
        with self.cond:
            self.finished, self.walk, self.error = True, walk, error
            if walk is not None and len(self.units) < self.jobs:
                # Nothing was taken yet: fewer units than workers.
                self.units = runner.spread(self.units, self.jobs)
                self.queue = deque(self.units)
            self.cond.notify_all()

    def next(self, stop: threading.Event) -> runner.Unit | list[tuple[bytes, str]] | None:
        """A unit to scan, entries to record, or None: no more work."""
        with self.cond:
            while not stop.is_set():
                if self.skips:
                    skips, self.skips = self.skips, []
                    return skips
                if self.queue and (self.finished or len(self.units) >= self.jobs):
                    return self.queue.popleft()
                if self.finished:
                    return None
                self.cond.wait(0.2)
            return None

    def missing(self, records: dict[bytes, dict[str, Any]]) -> list[bytes]:
        """The entries of this run without an outcome: neither a record in
        `records` (this run's), a verdict counted with its unit, nor one of
        an earlier run. Counted folder by folder; a folder whose counts do
        not add up is looked at name by name."""
        expected: dict[bytes, int] = {}
        counted: dict[bytes, int] = {}
        units: dict[bytes, list[runner.Unit]] = {}
        for unit in self.units + self.suspects:
            folder = unit.folder
            expected[folder] = expected.get(folder, 0) + len(unit.names)
            counted[folder] = counted.get(folder, 0) + unit.plain_count
            units.setdefault(folder, []).append(unit)
        skipped = {path for path, _ in self.skipped}
        for key, record in records.items():
            # What an earlier run did (blamed files among it) is no unit's.
            if record["outcome"] in core.FILE_OUTCOMES and key not in skipped and \
                    key not in self.done:
                folder = key.rpartition(b"/")[0]
                counted[folder] = counted.get(folder, 0) + 1
        missing = [p for p in skipped if p not in records and p not in self.done]
        for folder, count in expected.items():
            if counted.get(folder) == count:
                continue
            prefix = folder + b"/" if folder else b""
            names = {n for unit in units[folder] for n in unit.names}
            names.difference_update(*(block for unit in units[folder] for block in unit.plain))
            missing += [prefix + n for n in names if prefix + n not in records]
        return sorted(missing)


class Stop:
    """What the signal handlers set: the event the workers watch, and the
    signal that asked for it."""

    def __init__(self) -> None:
        self.event = threading.Event()
        self.signal: int | None = None

    def __call__(self, number: int, _frame: object) -> None:
        self.signal = self.signal or number
        self.event.set()


def run(args: argparse.Namespace) -> int:
    corpus = os.path.abspath(args.corpus)
    if not os.path.isdir(corpus):
        warn("%s is no folder" % args.corpus)
        return EXIT_USAGE
    harness_program = find_program("scanharness", args.harness)
    if harness_program is None:
        warn("no scanharness found; name it with --harness")
        return EXIT_USAGE
    reader = find_program("scanharness-symbolize", args.reader)
    try:
        if args.shard:
            if args.shards is not None and args.shards != args.shard[1]:
                raise ValueError("--shard %d/%d and --shards %d disagree"
                                 % (args.shard + (args.shards,)))
            shard: core.Shard | None = core.Shard(args.shard[0], args.shard[1], "--shard")
        else:
            shard = core.shard_from_environment(os.environ, args.shards)
    except ValueError as error:
        warn(str(error))
        return EXIT_USAGE

    out = os.path.abspath(args.output)
    if os.path.isdir(out) and os.path.samefile(out, corpus):
        warn("the output folder is the corpus: name another one")
        return EXIT_USAGE
    try:
        os.makedirs(out, exist_ok=True)
        lock = os.open(os.path.join(out, LOCK), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    except OSError as error:
        warn("%s: %s" % (args.output, error.strerror))
        return EXIT_OUTPUT if error.errno in (errno.ENOSPC, errno.EDQUOT, errno.EROFS) \
            else EXIT_USAGE
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        warn("another scanharness-corpus is running on %s" % args.output)
        os.close(lock)
        return EXIT_ERROR
    try:
        return _run_locked(args, corpus, out, harness_program, reader, shard)
    finally:
        os.close(lock)


def _run_locked(args: argparse.Namespace, corpus: str, out: str, harness_program: str,
                reader: str | None, shard: core.Shard | None) -> int:
    results_path = os.path.join(out, RESULTS)
    done: dict[bytes, dict[str, Any]] = {}
    if os.path.exists(results_path):
        if not args.resume:
            warn("%s holds a run already: --resume finishes it, or name another output "
                 "folder" % args.output)
            return EXIT_USAGE
        done = read_results(results_path, repair=True).records
    # Work folders of a runner that was killed: no runner uses them now.
    for name in os.listdir(out):
        if name.startswith("work-"):
            import shutil
            shutil.rmtree(os.path.join(out, name), ignore_errors=True)
    if os.access(corpus, os.W_OK):
        warn("%s is writable: an engine that changes what it scans could change the corpus; "
             "give the runner a read-only view of it (a read-only bind mount)" % args.corpus)

    stop = Stop()
    handled = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
    previous = {s: signal.signal(s, stop) for s in handled}
    harness = runner.Harness(harness_program, args.timeout, reader, stop.event)
    work_root = runner.make_folder(os.fsencode(out), b"work-")
    root_fd = os.open(corpus, runner.DIR_FLAGS & ~os.O_NOFOLLOW)
    # What a killed runner's runs were on: files that it died on twice,
    # the second time alone, are blamed; the others are scanned alone first.
    blamed, suspects = suspected(out, root_fd, done) if args.resume else ([], [])
    blame = [runner.killed_runner(os.fsencode(harness_program), os.fsencode(corpus), path)
             for path in blamed]
    # Unscanned entries are tried again by a resumed run.
    earlier = {k: r for k, r in done.items() if r.get("outcome") != "unscanned"}
    earlier.update(zip(blamed, blame))
    progress = Progress(0, 0, args.quiet, sys.stderr)
    feed = Feed(args.jobs, earlier, progress, {p for paths, _ in suspects for p in paths})
    # The walk goes on beside the engine's start-up, which can both take
    # long, and then beside the scan: a unit is scanned as soon as it is
    # found. A shard's share is known only once the whole corpus is walked.
    info = os.stat(out)
    compiled = runner.find_walker(harness_program)
    walker = runner.Walker(root_fd, batch_size(args, shard), {(info.st_dev, info.st_ino)},
                           compiled)
    if compiled is not None and walker.spawned is None:
        warn("%s could not be started: the runner walks the corpus itself" % compiled)
    walking = threading.Thread(target=_walk, name="walk", daemon=True,
                               args=(feed, walker, shard))
    walking.start()
    try:
        try:
            checked = preflight(harness, work_root)
        except BaseException as error:
            walker.kill()
            walking.join()
            if isinstance(error, CannotRun):
                warn(str(error))
                return EXIT_NO_HARNESS
            if isinstance(error, runner.Stopped):
                return 128 + (stop.signal or signal.SIGINT)
            raise
        if args.resume:
            try:
                with open(os.path.join(out, SUMMARY), encoding="utf-8") as f:
                    before = json.load(f).get("banner")
            except (OSError, ValueError, AttributeError):
                before = None
            if before is not None and before != checked.banner:
                warn("the engine's banner was %s and is now %s: the results mix two engines" % (
                    core.display(str(before).encode()), core.display(checked.banner.encode())))
        if checked.startup:
            warn("the harness printed more than its banner at start-up (kept in summary.json "
                 "as \"other output\"): %s" % core.display(checked.startup[:200].encode()))
        if checked.ending != "exit 0":
            warn("the harness ends with %s even in an empty folder: each folder's run will "
                 "show it as a crash after the last line" % checked.ending)
        if any(word in checked.banner.lower() for word in ("fail", "error")):
            warn("the engine's banner reads: %s" % core.display(checked.banner.encode()))
        results = ResultsFile(results_path, progress, stop.event.set)
        if blame:
            try:
                results(blame)
            except runner.OutputFailed as error:
                results.close()
                warn("could not write the results: %s" % error)
                return EXIT_OUTPUT
            for path in blamed:
                warn("the runner was killed twice while %s was being scanned, the second time "
                     "alone: recorded as a crash" % core.display(path))
        return _scan(args, out, corpus, root_fd, work_root, harness, checked, feed, walker,
                     walking, earlier, results, progress, shard, stop, suspects)
    finally:
        walker.kill()
        walking.join()
        walker.close()
        for s, handler in previous.items():
            signal.signal(s, handler)
        harness.close()
        try:
            os.rmdir(work_root)   # each run's own folders are gone already
        except OSError:
            import shutil
            shutil.rmtree(work_root, ignore_errors=True)
        os.close(root_fd)


# Files of a killed runner's run, each with its folder and whether they are
# to be scanned one by one (see suspected).
Suspects = tuple[list[bytes], bool]


def suspected(out: str, root_fd: int,
              done: dict[bytes, dict[str, Any]]) -> tuple[list[bytes], list[Suspects]]:
    """What the harness runs under way when an earlier runner died were on:
    each one's files without a record, in listing order (a run in place, in
    its folder's order now). The file being scanned was one of the first of
    them: the lines of those before it may not have reached the results
    before the runner died. They are suspects, scanned alone before the
    rest: in runs of 1, 2, 4... files, so that a file that kills the runner
    is soon in a run of a few, and one by one where a suspects' run of more
    than one was under way. A file whose own run, alone, was under way is
    blamed."""
    try:
        with open(os.path.join(out, RUNNING), "rb") as f:
            flights = runner.in_flight(f.read())
    except OSError:
        return [], []
    blamed: list[bytes] = []
    suspects: list[Suspects] = []
    seen: set[bytes] = set()
    for folder, names, suspect in flights:
        if names is None:
            try:
                names = runner.listed_files(root_fd, tuple(folder.split(b"/")) if folder else ())
            except OSError:
                continue
        prefix = folder + b"/" if folder else b""
        left = [prefix + n for n in names if prefix + n not in done and prefix + n not in seen]
        seen.update(left)
        if not left:
            continue
        if suspect and len(names) == 1:
            blamed.extend(left)
        else:
            suspects.append((left, suspect))
    return blamed, suspects


def _walk(feed: Feed, walker: runner.Walker, shard: core.Shard | None) -> None:
    """The walk's thread: what the walker finds, into the feed."""
    try:
        if shard is None:
            found = walker.read_into(feed.unit, feed.skip)
        else:
            found = walker.read_into(None, None)
            if found is not None:
                share = plan(found, shard)
                for unit in share.units:
                    feed.unit(unit)
                for path, reason in share.skipped:
                    feed.skip(path, reason)
        feed.finish(found)
    except BaseException as error:  # taken up by the main thread
        feed.finish(error=error)


def _scan(args: argparse.Namespace, out: str, corpus: str, root_fd: int, work_root: bytes,
          harness: runner.Harness, checked: Preflight, feed: Feed, walker: runner.Walker,
          walking: threading.Thread, done: dict[bytes, dict[str, Any]], results: ResultsFile,
          progress: Progress, shard: core.Shard | None, stop: Stop,
          suspects: list[Suspects]) -> int:
    failure: list[str] = []
    output_failed: list[str] = []
    try:
        running = runner.RunLog(os.path.join(out, RUNNING))
    except OSError as error:
        results.close()
        warn("could not write the results: %s: %s" % (RUNNING, error.strerror))
        return EXIT_OUTPUT
    context = runner.Context(harness, os.fsencode(corpus), root_fd, work_root, results,
                             progress.files, running)

    def record_skipped(skips: list[tuple[bytes, str]]) -> None:
        results([core.path_fields(path) | {"outcome": "unscanned", "reason": why}
                 for path, why in skips])
        progress.files(len(skips))

    def scan(unit: runner.Unit) -> bool:
        """Scans a unit; False when the run is to stop."""
        try:
            runner.scan_unit(context, unit)
        except runner.Stopped:
            return False
        except runner.OutputFailed as error:
            output_failed.append(str(error))
            stop.event.set()
            return False
        except Exception as error:  # no unit stops the run: recorded, and on
            if isinstance(error, OSError) and error.errno in (errno.ENOSPC, errno.EDQUOT):
                # The output folder's disk, where the work folders are.
                output_failed.append("work folder: %s" % error.strerror)
                stop.event.set()
                return False
            why = "the runner could not scan it: %r" % error
            failure.append("%s: %s" % (core.display(unit.folder), why))
            try:
                results.flush()
                scanned = {n for block in unit.plain for n in block}
                results([runner.file_record(unit, n, "unscanned", reason=why)
                         for n in unit.names
                         if n not in scanned and unit.path(n) not in results.records])
            except runner.OutputFailed as failed:
                output_failed.append(str(failed))
                stop.event.set()
                return False
        return True

    def worker() -> None:
        while not stop.event.is_set():
            unit = feed.next(stop.event)
            if unit is None:
                return
            if isinstance(unit, list):
                try:
                    record_skipped(unit)
                except runner.OutputFailed as error:
                    output_failed.append(str(error))
                    stop.event.set()
                    return
                continue
            if not scan(unit):
                return

    try:
        # Files a killed runner's runs were on, alone, before the rest, in
        # runs that double in size (one by one where they were found in a
        # suspects' run): should one kill this runner too, the next knows
        # which few it was among, and then which it was.
        for paths, one_by_one in suspects:
            size = 1
            while paths and not stop.event.is_set():
                taken, paths = paths[:size], paths[size:]
                folder = taken[0].rpartition(b"/")[0]
                unit = runner.Unit(tuple(folder.split(b"/")) if folder else (),
                                   [p.rpartition(b"/")[2] for p in taken], whole=False)
                unit.suspect = True
                feed.suspects.append(unit)
                if not scan(unit):
                    break
                size = size if one_by_one else 2 * size
        threads = [threading.Thread(target=worker, name="scan-%d" % i, daemon=True)
                   for i in range(args.jobs)]
        for thread in threads:
            thread.start()
        for thread in threads:
            while thread.is_alive():
                thread.join(0.2)
        results.flush()
    except runner.OutputFailed as error:
        output_failed.append(str(error))
        stop.event.set()
    finally:
        results.close()
        running.close()
    if stop.event.is_set():
        walker.kill()
    walking.join()
    progress.show(final=True)

    walk = feed.walk
    # What an earlier run recorded, and what this one recorded of files
    # that an earlier runner left under way, count where they are still in
    # the corpus.
    records = {k: r for k, r in done.items()
               if k in feed.paths or r["outcome"] == "run-end"} if done else {}
    records.update({k: r for k, r in results.records.items()
                    if k in feed.paths or r["outcome"] not in core.FILE_OUTCOMES}
                   if feed.resumed else results.records)
    summary = core.summarize(records.values(), results.plain).as_json()
    missing = feed.missing(results.records)
    summary.update({
        "harness starts": harness.starts,
        "walked": feed.walked, "with an outcome": feed.walked - len(missing),
        "missing": [core.text_path(p) for p in missing[:100]],
        "complete": not missing and not stop.event.is_set() and walk is not None,
        "banner": checked.banner, "start-up": checked.as_json(),
        "corpus": {"path": corpus, "entries": walk.walked if walk else None,
                   "digest": walk.digest if walk else None},
        "batch": batch_size(args, shard), "jobs": args.jobs})
    if shard is not None:
        summary.update({"shard": "%d/%d" % (shard.index, shard.count),
                        "shard index": shard.index, "shard count": shard.count,
                        "shard source": shard.source})
    if stop.signal is not None:
        summary["stopped by"] = signal.Signals(stop.signal).name
    if output_failed:
        summary["error"] = output_failed[0]
    try:
        write_summary(out, summary)
    except runner.OutputFailed as error:
        output_failed.append(str(error))
    if output_failed:
        warn("could not write the results: %s; free some space, then --resume finishes "
             "the run" % output_failed[0])
        return EXIT_OUTPUT
    if shard is not None:
        warn("scanned shard %d/%d, chosen by %s" % (shard.index, shard.count, shard.source))
    if stop.signal is not None:
        warn("stopped by %s; --resume finishes the run" % signal.Signals(stop.signal).name)
        return 128 + stop.signal
    print_summary(summary, out)
    if feed.error is not None:
        warn("the walk of the corpus failed: %r; what it found was scanned" % feed.error)
        return EXIT_ERROR
    for line in failure[:10]:
        warn(line)
    if missing or any(reason not in DELIBERATE for reason in summary["unscanned"]):
        return EXIT_ERROR
    found_any = summary["crashes"] or summary["hangs"] or summary["floods"] \
        or summary["crashes after the last line"]
    return EXIT_FOUND if found_any else EXIT_OK


def merge(args: argparse.Namespace) -> int:
    """Combines the outputs of shards: refused, with every problem listed,
    when a shard is missing, given twice, incomplete, or from another corpus
    or engine, unless --force."""
    records: dict[bytes, dict[str, Any]] = {}
    problems: list[str] = []
    summaries: list[tuple[str, dict[str, Any]]] = []
    for folder in args.shards:
        try:
            with open(os.path.join(folder, SUMMARY), encoding="utf-8") as f:
                summaries.append((folder, json.load(f)))
        except (OSError, ValueError) as error:
            problems.append("%s: no summary (%s): the shard did not finish" % (
                folder, getattr(error, "strerror", None) or error))
        try:
            records.update(read_results(os.path.join(folder, RESULTS)).records)
        except OSError as error:
            warn("%s: %s" % (os.path.join(folder, RESULTS), error.strerror))
            return EXIT_USAGE
    counts = {s.get("shard count") for _, s in summaries}
    seen: dict[int, str] = {}
    for folder, summary in summaries:
        index = summary.get("shard index")
        if index is None:
            problems.append("%s: not a shard (a whole run)" % folder)
        elif index in seen:
            problems.append("%s: shard %d again (also %s)" % (folder, index, seen[index]))
        else:
            seen[index] = folder
        if not summary.get("complete"):
            problems.append("%s: incomplete (--resume finishes it)" % folder)
    if len(counts) > 1:
        problems.append("shards of different counts: %s" % sorted(map(str, counts)))
    for count in counts:
        if isinstance(count, int):
            absent = sorted(set(range(count)) - seen.keys())
            if absent:
                problems.append("missing shard(s) %s of %d" % (
                    ", ".join(map(str, absent)), count))
    for name, what in (("corpus", "corpora"), ("banner", "engines")):
        values = {json.dumps(s.get(name), sort_keys=True) for _, s in summaries}
        if name == "corpus":
            values = {json.dumps([s.get("corpus", {}).get(k) for k in ("entries", "digest")])
                      for _, s in summaries}
        if len(values) > 1:
            problems.append("shards of different %s: %s" % (what, ", ".join(
                "%s: %s" % (folder, json.dumps(s.get(name))) for folder, s in summaries)))
    if problems and not args.force:
        warn("refusing to merge (--force merges anyway):")
        for problem in problems:
            print("  %s" % problem, file=sys.stderr)
        return EXIT_ERROR
    out = os.path.abspath(args.output)
    try:
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, RESULTS), "w", encoding="ascii") as f:
            for key in sorted(records):
                f.write(record_line(records[key]))
        summary = core.summarize(records.values()).as_json()
        walked = sum(s.get("walked", 0) for _, s in summaries)
        summary.update({
            "merged": len(args.shards), "walked": walked,
            "with an outcome": sum(s.get("with an outcome", 0) for _, s in summaries),
            "complete": not problems and walked == sum(
                s.get("with an outcome", 0) for _, s in summaries),
            "harness starts": sum(s.get("harness starts", 0) for _, s in summaries),
            "banner": summaries[0][1].get("banner") if summaries else None,
            "corpus": summaries[0][1].get("corpus") if summaries else None})
        if problems:
            summary["forced over"] = problems
        write_summary(out, summary)
    except (OSError, runner.OutputFailed) as error:
        why = getattr(error, "strerror", None) or str(error)
        warn("could not write the merged results: %s" % why)
        return EXIT_OUTPUT
    print_summary(summary, out)
    if problems:
        return EXIT_ERROR
    found_any = summary["crashes"] or summary["hangs"] or summary["floods"] \
        or summary["crashes after the last line"]
    return EXIT_FOUND if found_any else EXIT_OK


class Formatter(argparse.HelpFormatter):
    """Help as wide as the terminal (COLUMNS, else standard output's, else
    80 columns), told without the module that the standard formatter
    imports for it at every start, which a run has no other use for."""

    def __init__(self, prog: str, indent_increment: int = 2, max_help_position: int = 24,
                 width: int | None = None) -> None:
        if width is None:
            try:
                columns = int(os.environ.get("COLUMNS", "0"))
            except ValueError:
                columns = 0
            if columns <= 0:
                try:
                    columns = os.get_terminal_size(sys.__stdout__.fileno()).columns
                except (AttributeError, ValueError, OSError):
                    columns = 0
            width = (columns or 80) - 2
        super().__init__(prog, indent_increment, max_help_position, width)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="scanharness-corpus", formatter_class=Formatter,
        description="Runs scanharness over a tree of samples and finds every crash and hang.")
    commands = parser.add_subparsers(dest="command", required=True)
    go = commands.add_parser("run", help="scan a corpus", formatter_class=Formatter)
    go.add_argument("corpus", help="the corpus folder (never changed)")
    go.add_argument("output", help="the output folder")
    go.add_argument("--harness", help="the harness to run (default: scanharness beside this "
                                      "program, then on PATH)")
    go.add_argument("--reader", help="the report reader (default: scanharness-symbolize)")
    go.add_argument("-j", "--jobs", type=positive_int, default=default_jobs(),
                    help="harness runs at once (default: the processors this process may "
                         "use, by its affinity and CPU quota)")
    go.add_argument("--timeout", type=seconds, default=120.0,
                    help="seconds without a line before a file counts as a hang (default 120)")
    go.add_argument("--batch", type=positive_int,
                    help="files of a folder per harness run; larger folders are cut (default "
                         "5000, and no cut with -j 1 on a whole corpus)")
    go.add_argument("--shard", type=shard_option, help="run only share I of N, as I/N")
    go.add_argument("--shards", type=positive_int,
                    help="N, where the batch system gives only I")
    go.add_argument("--resume", action="store_true", help="finish what an earlier run left")
    go.add_argument("--quiet", action="store_true", help="no progress")
    go.set_defaults(handler=run)
    join = commands.add_parser("merge", help="combine the outputs of shards",
                               formatter_class=Formatter)
    join.add_argument("output", help="the folder of the merged result")
    join.add_argument("shards", nargs="+", help="the shards' output folders")
    join.add_argument("--force", action="store_true",
                      help="merge even shards that are missing, repeated, incomplete or "
                           "of another corpus (the result says it is not complete)")
    join.set_defaults(handler=merge)
    arguments = sys.argv[1:] if argv is None else argv
    if arguments[:1] not in (["run"], ["merge"]):
        # Their modules only where they may be wanted.
        from . import diff, report
        diff.add_parser(commands)
        report.add_parser(commands)
    args = parser.parse_args(arguments)
    status: int = args.handler(args)
    return status


def entry() -> None:
    """The program: main(), then an end without the interpreter's tear-down
    of every object the run made (a run over a million files holds millions
    of them, and freeing them one by one takes longer than a small run).
    Nothing is left unwritten: the results and the summary are written and
    closed as they go, and standard output and error are flushed here."""
    status = main()
    try:
        sys.stdout.flush()
    except OSError:
        status = 120   # what the interpreter's own end gives for it
    try:
        sys.stderr.flush()
    except OSError:
        pass
    os._exit(status)
