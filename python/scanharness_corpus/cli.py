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
import shutil
import signal
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from itertools import chain, repeat
from typing import Any, Callable, TextIO, cast

from . import core, diff, report, runner

RESULTS = "results.jsonl"
SUMMARY = "summary.json"
LOCK = "lock"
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
    seconds elsewhere, nothing when quiet. It moves with every file."""

    def __init__(self, total: int, done: int, quiet: bool, stream: TextIO) -> None:
        self.total, self.quiet, self.stream = total, quiet, stream
        self.done = self.earlier = done
        self.crashes = self.hangs = 0
        self.start = time.monotonic()
        self.last = 0.0
        self.terminal = stream.isatty()
        self.lock = threading.Lock()
        self.bar: Any = None
        if self.terminal and not quiet:
            try:
                import tqdm  # Debian's python3-tqdm, where installed
                self.bar = tqdm.tqdm(total=total, initial=done, file=stream, unit="file",
                                     smoothing=0.1)
            except ImportError:
                pass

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
        if self.bar is not None:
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
    if given:
        return os.path.abspath(given)
    here = os.path.dirname(os.path.abspath(sys.argv[0]))
    for candidate in (os.path.join(here, name), shutil.which(name)):
        if candidate and os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


class ResultsFile:
    """results.jsonl, appended to whole records at a time: a kill or a full
    disk leaves at worst a torn last line, which reading skips. A failed
    write raises OutputFailed.

    A run's verdicts, the bulk of the records, are made and written by a
    thread of their own while the next run goes on; every other record is
    written after them, in the order given."""

    def __init__(self, path: str, progress: Progress | None,
                 on_failure: Callable[[], None] = lambda: None) -> None:
        self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
        self.lock = threading.Lock()
        self.progress = progress
        self.records: dict[bytes, dict[str, Any]] = {}
        self.on_failure = on_failure
        self.shared: dict[bytes, dict[str, Any]] = {}
        self.failed: runner.OutputFailed | None = None
        self.queue: queue.Queue[tuple[runner.Unit, list[core.Line], float] | None] = \
            queue.Queue()
        self.writer = threading.Thread(target=self._write_verdicts, name="results",
                                       daemon=True)
        self.writer.start()

    def __call__(self, records: list[dict[str, Any]]) -> None:
        if records:
            self.flush()
            self._write(records, [core.record_key(r) for r in records])
            if self.progress is not None:
                self.progress.outcomes(records)

    def verdicts(self, unit: runner.Unit, lines: list[core.Line]) -> None:
        """Takes a run's verdict lines, to be written by the writer."""
        if self.failed is not None:
            raise self.failed
        if lines:
            self.queue.put((unit, lines, time.time()))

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
                    self._write_lines(*item)
            except runner.OutputFailed as error:
                self.failed = error
                self.on_failure()
            finally:
                self.queue.task_done()

    def _write_lines(self, unit: runner.Unit, lines: list[core.Line], ended: float) -> None:
        """A run's verdicts. Where every name and verdict is plain ASCII
        (nothing JSON escapes) and nothing else was printed, the records are
        written straight from the bytes, and kept as their verdict only: one
        record per verdict, since only their counts are summed. The last
        record, which carries the time, is written the general way."""
        prefix = unit.prefix
        most = lines[:-1]
        names, verdicts, strays = zip(*most) if most else ((), (), ())
        if not most or any(strays) or not PLAIN_BYTES.fullmatch(
                prefix + b"".join(names) + b"".join(verdicts)):
            self._write(*runner.line_records(unit, lines, ended))
            return
        data = b"".join(chain.from_iterable(zip(
            repeat(b'{"path": "' + prefix), names, repeat(b'", "outcome": "verdict", "verdict": "'),
            verdicts, repeat(b'"}\n'))))
        keys = list(map(prefix.__add__, names))
        shared = self.shared
        known = list(map(shared.get, verdicts))
        values = cast(list[dict[str, Any]], known) if None not in known else \
            [shared.get(verdict) or self._share(verdict) for verdict in verdicts]
        records, last = runner.line_records(unit, lines[-1:], ended)
        data += record_line(records[0]).encode("ascii")
        self._write(values + records, keys + last, data)

    def _share(self, verdict: bytes) -> dict[str, Any]:
        record = self.shared[verdict] = {"outcome": "verdict", "verdict": verdict.decode("ascii")}
        return record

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


# Text that JSON writes between its quotes as it is, and such bytes.
PLAIN_JSON = re.compile(r"[\x20\x21\x23-\x5b\x5d-\x7e]*")
PLAIN_BYTES = re.compile(rb"[\x20\x21\x23-\x5b\x5d-\x7e]*")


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


@dataclass
class Preflight:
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
    folder = os.fsencode(tempfile.mkdtemp(prefix=b"preflight-", dir=work_root))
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


@dataclass
class Plan:
    """The work of this run (or shard) after the walk."""
    units: list[runner.Unit]
    skipped: list[tuple[bytes, str]]
    walked: set[bytes] = field(default_factory=set)


def plan(found: runner.Walk, shard: core.Shard | None) -> Plan:
    shares = core.assign_shards([(u.key, len(u.names)) for u in found.units],
                                shard.count) if shard else {}
    units = [u for u in found.units if shard is None or shares[u.key] == shard.index]
    skipped = [s for s in found.skipped
               if shard is None or core.shard_of(s[0], shard.count) == shard.index]
    walked = {p for p, _ in skipped}
    for unit in units:
        prefix = unit.prefix
        walked.update([prefix + n for n in unit.names])
    return Plan(units, skipped, walked)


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
            shutil.rmtree(os.path.join(out, name), ignore_errors=True)
    if os.access(corpus, os.W_OK):
        warn("%s is writable: an engine that changes what it scans could change the corpus; "
             "give the runner a read-only view of it (a read-only bind mount)" % args.corpus)

    stop = Stop()
    handled = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
    previous = {s: signal.signal(s, stop) for s in handled}
    harness = runner.Harness(harness_program, args.timeout, reader, stop.event)
    work_root = os.fsencode(tempfile.mkdtemp(prefix="work-", dir=out))
    root_fd = os.open(corpus, runner.DIR_FLAGS & ~os.O_NOFOLLOW)
    try:
        # The engine's start-up and the walk, which can both take long, go
        # on side by side; a harness that cannot run stops the walk.
        checks: list[Preflight | BaseException] = []

        def check() -> None:
            try:
                checks.append(preflight(harness, work_root))
            except BaseException as error:  # taken up by the main thread
                checks.append(error)
                stop.event.set()

        checking = threading.Thread(target=check, name="preflight", daemon=True)
        checking.start()
        info = os.stat(out)
        found: runner.Walk | None = None
        try:
            found = runner.walk(root_fd, batch_size(args, shard), {(info.st_dev, info.st_ino)},
                                stop.event)
        except runner.Stopped:
            pass
        checking.join()
        [checked] = checks
        if isinstance(checked, CannotRun):
            warn(str(checked))
            return EXIT_NO_HARNESS
        if isinstance(checked, runner.Stopped):
            return 128 + (stop.signal or signal.SIGINT)
        if isinstance(checked, BaseException):
            raise checked
        if found is None:
            warn("stopped by %s while walking the corpus" % signal.Signals(stop.signal or 2).name)
            return 128 + (stop.signal or signal.SIGINT)
        if args.resume:
            try:
                with open(os.path.join(out, SUMMARY), encoding="utf-8") as f:
                    earlier = json.load(f).get("banner")
            except (OSError, ValueError, AttributeError):
                earlier = None
            if earlier is not None and earlier != checked.banner:
                warn("the engine's banner was %s and is now %s: the results mix two engines" % (
                    core.display(str(earlier).encode()), core.display(checked.banner.encode())))
        if checked.startup:
            warn("the harness printed more than its banner at start-up (kept in summary.json "
                 "as \"other output\"): %s" % core.display(checked.startup[:200].encode()))
        if checked.ending != "exit 0":
            warn("the harness ends with %s even in an empty folder: each folder's run will "
                 "show it as a crash after the last line" % checked.ending)
        if any(word in checked.banner.lower() for word in ("fail", "error")):
            warn("the engine's banner reads: %s" % core.display(checked.banner.encode()))
        work = plan(found, shard)
        # Unscanned entries are tried again by a resumed run.
        done = {k: r for k, r in done.items() if r.get("outcome") != "unscanned"}
        progress = Progress(sum(len(u.names) for u in work.units) + len(work.skipped),
                            0, args.quiet, sys.stderr)
        results = ResultsFile(results_path, progress, stop.event.set)
        results.records.update(done)
        return _scan(args, out, corpus, root_fd, work_root, harness, checked, found, work,
                     done, results, progress, shard, stop)
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)
        harness.close()
        shutil.rmtree(work_root, ignore_errors=True)
        os.close(root_fd)


def _scan(args: argparse.Namespace, out: str, corpus: str, root_fd: int, work_root: bytes,
          harness: runner.Harness, checked: Preflight, found: runner.Walk, work: Plan,
          done: dict[bytes, dict[str, Any]], results: ResultsFile, progress: Progress,
          shard: core.Shard | None, stop: Stop) -> int:
    units = []
    for unit in work.units:
        prefix = unit.prefix
        left = [n for n in unit.names if prefix + n not in done] if done else unit.names
        # A folder run in place scans all of it: a resumed one runs on links.
        unit.whole = unit.whole and len(left) == len(unit.names)
        unit.names = left
        if left:
            units.append(unit)
    units = runner.spread(units, args.jobs)
    progress.done = progress.earlier = progress.total - sum(len(u.names) for u in units) \
        - sum(1 for p, _ in work.skipped if p not in done)
    failure: list[str] = []
    output_failed: list[str] = []
    context = runner.Context(harness, os.fsencode(corpus), root_fd, work_root, results,
                             progress.files)
    queue = list(reversed(units))
    queue_lock = threading.Lock()

    def worker() -> None:
        while not stop.event.is_set():
            with queue_lock:
                if not queue:
                    return
                unit = queue.pop()
            try:
                runner.scan_unit(context, unit)
            except runner.Stopped:
                return
            except runner.OutputFailed as error:
                output_failed.append(str(error))
                stop.event.set()
                return
            except Exception as error:  # no unit stops the run: recorded, and on
                if isinstance(error, OSError) and error.errno in (errno.ENOSPC, errno.EDQUOT):
                    # The output folder's disk, where the work folders are.
                    output_failed.append("work folder: %s" % error.strerror)
                    stop.event.set()
                    return
                why = "the runner could not scan it: %r" % error
                failure.append("%s: %s" % (core.display(unit.folder), why))
                try:
                    results.flush()
                    results([runner.file_record(unit, n, "unscanned", reason=why)
                             for n in unit.names if unit.path(n) not in results.records])
                except runner.OutputFailed as failed:
                    output_failed.append(str(failed))
                    stop.event.set()
                    return

    try:
        results([core.path_fields(path) | {"outcome": "unscanned", "reason": why}
                 for path, why in work.skipped if path not in done])
        progress.files(sum(1 for p, _ in work.skipped if p not in done))
        threads = [threading.Thread(target=worker, name="scan-%d" % i, daemon=True)
                   for i in range(min(args.jobs, max(len(units), 1)))]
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
    progress.show(final=True)

    walked = work.walked
    records = {k: r for k, r in results.records.items()
               if k in walked or r["outcome"] == "run-end"}
    summary = core.summarize(records.values()).as_json()
    missing = sorted(work.walked - records.keys())
    summary.update({
        "harness starts": harness.starts,
        "walked": len(work.walked), "with an outcome": len(work.walked) - len(missing),
        "missing": [core.text_path(p) for p in missing[:100]],
        "complete": not missing and not stop.event.is_set(),
        "banner": checked.banner, "start-up": checked.as_json(),
        "corpus": {"path": corpus, "entries": found.walked, "digest": found.digest},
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


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="scanharness-corpus",
        description="Runs scanharness over a tree of samples and finds every crash and hang.")
    commands = parser.add_subparsers(dest="command", required=True)
    go = commands.add_parser("run", help="scan a corpus")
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
    join = commands.add_parser("merge", help="combine the outputs of shards")
    join.add_argument("output", help="the folder of the merged result")
    join.add_argument("shards", nargs="+", help="the shards' output folders")
    join.add_argument("--force", action="store_true",
                      help="merge even shards that are missing, repeated, incomplete or "
                           "of another corpus (the result says it is not complete)")
    join.set_defaults(handler=merge)
    diff.add_parser(commands)
    report.add_parser(commands)
    args = parser.parse_args(argv)
    status: int = args.handler(args)
    return status
