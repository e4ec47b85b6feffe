"""The process-driving part of the corpus runner: the walk over the corpus
by open folders, harness runs with time and output limits, work folders of
links, and the scan of one unit of work that goes on past every crash, hang
and flood."""
import errno
import hashlib
import json
import os
import select
import selectors
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from functools import partial
from typing import Any, Callable, Protocol

from . import core, stacks

DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
PR_SET_PDEATHSIG = 1
# Output of one run beyond which the run is a flood: stray text on standard
# output (or a line without its end), or standard error.
FLOOD_LIMIT = 8 << 20
# Folders of the walk that keep their descriptor open (the deepest ones).
HELD_FOLDERS = 32
# Seconds between reads of a run's output.
PAUSE = 0.002


class Stopped(Exception):
    """The runner was asked to stop (SIGINT, SIGTERM, SIGHUP)."""


class OutputFailed(Exception):
    """The runner's own output could not be written (a full disk...)."""


@dataclass
class Unit:
    """A unit of work: names of one folder (all of them, or a batch)."""
    parts: tuple[bytes, ...]     # the folder's path in the corpus, by name
    names: list[bytes]
    index: int = 0               # the batch
    whole: bool = True           # all of the folder's entries: it can run in place
    piece: str = ""              # which part of the batch, when it was cut for the workers

    @property
    def folder(self) -> bytes:
        return b"/".join(self.parts)

    @property
    def key(self) -> bytes:
        return self.folder + b"\0" + str(self.index).encode()

    @property
    def prefix(self) -> bytes:
        """What comes before a name in the path of one of its files."""
        return self.folder + b"/" if self.parts else b""

    def path(self, name: bytes) -> bytes:
        return self.prefix + name

    @property
    def label(self) -> str:
        return "%d%s" % (self.index, self.piece)


def spread(units: list[Unit], jobs: int) -> list[Unit]:
    """The units cut so that every worker has one where there are enough
    files: the largest is halved (its halves run on links) until there are
    `jobs` units or none has two files. A large folder is then scanned by
    several workers at once."""
    units = list(units)
    while len(units) < jobs:
        largest = max(units, key=lambda u: len(u.names), default=None)
        if largest is None or len(largest.names) < 2:
            break
        units.remove(largest)
        half = len(largest.names) // 2
        units += [Unit(largest.parts, largest.names[:half], largest.index, False,
                       largest.piece + "a"),
                  Unit(largest.parts, largest.names[half:], largest.index, False,
                       largest.piece + "b")]
    return units


@dataclass
class Walk:
    """What the walk found: the units of work, the entries that cannot be
    scanned and why, and a digest of every entry's path that names the
    corpus as it was."""
    units: list[Unit] = field(default_factory=list)
    skipped: list[tuple[bytes, str]] = field(default_factory=list)
    walked: int = 0
    digest: str = ""


def open_folder(root_fd: int, parts: tuple[bytes, ...]) -> int:
    """A descriptor of the corpus's folder `parts`, opened name by name from
    the root, following no link: any depth works."""
    fd = os.dup(root_fd)
    try:
        for part in parts:
            child = os.open(part, DIR_FLAGS, dir_fd=fd)
            os.close(fd)
            fd = child
    except BaseException:
        os.close(fd)
        raise
    return fd


def _why(error: OSError, otherwise: str) -> str:
    if error.errno in (errno.ENOENT, errno.ENOTDIR):
        return core.VANISHED
    return "%s: %s" % (otherwise, error.strerror)


def walk(root_fd: int, batch: int, exclude: set[tuple[int, int]],
         stop: threading.Event | None = None) -> Walk:
    """Every entry under the corpus, depth first, each folder listed from an
    open descriptor (openat), so that no path is ever spelled out: files to
    scan in units of at most `batch`, and the rest with their reasons.
    Folders whose (device, inode) is in `exclude` (the output folder) are
    left out. Only the descriptors of the folders on the way down are open."""
    found = Walk()
    paths: list[bytes] = []
    encoding, errors = sys.getfilesystemencoding(), sys.getfilesystemencodeerrors()

    def skip(path: bytes, reason: str) -> None:
        found.skipped.append((path, reason))
        paths.append(path)

    def visit(fd: int, parts: tuple[bytes, ...]) -> list[bytes]:
        prefix = b"/".join(parts) + b"/" if parts else b""
        try:
            with os.scandir(fd) as listing:
                entries = list(listing)
        except OSError as error:
            skip(prefix.rstrip(b"/") or b".", _why(error, core.NOT_LISTABLE))
            return []
        if not os.access(".", os.X_OK, dir_fd=fd):
            for entry in entries:
                skip(prefix + entry.name.encode(encoding, errors), core.NOT_SEARCHABLE)
            return []
        names: list[bytes] = []
        folders: list[bytes] = []
        whole = True
        for entry in entries:
            name = entry.name.encode(encoding, errors)
            try:
                if entry.is_file(follow_symlinks=False):
                    names.append(name)
                    continue
                if entry.is_dir(follow_symlinks=False):
                    info = entry.stat(follow_symlinks=False)
                    if (info.st_dev, info.st_ino) not in exclude:
                        folders.append(name)
                    continue
                regular = False
                if entry.is_symlink():
                    try:
                        mode = entry.stat(follow_symlinks=True).st_mode
                    except OSError:
                        mode = stat.S_IFREG   # a broken link: the harness scans it
                    if stat.S_ISDIR(mode):
                        skip(prefix + name, core.FOLDER_LINK)
                        continue
                    regular = stat.S_ISREG(mode)
            except OSError as error:
                skip(prefix + name, _why(error, "not readable"))
                whole = False
                continue
            if not regular:
                # A pipe or a device would hold the engine: never handed over.
                skip(prefix + name, core.SPECIAL)
                whole = False
                continue
            names.append(name)
        paths.extend([prefix + name for name in names])
        pieces = core.batches(names, batch)
        for index, piece in enumerate(pieces):
            if piece:
                found.units.append(Unit(parts, piece, index, whole and len(pieces) == 1))
        folders.reverse()
        return folders

    # One entry per folder on the way down: its path, its descriptor (None
    # once closed to keep under the process's limit: opened again by name
    # from the root when needed) and the subfolders still to walk.
    stack: list[tuple[tuple[bytes, ...], list[int | None], list[bytes]]] = []
    root = os.dup(root_fd)
    stack.append(((), [root], visit(root, ())))
    try:
        while stack:
            parts, held, pending = stack[-1]
            if stop is not None and stop.is_set():
                raise Stopped()
            if not pending:
                if held[0] is not None:
                    os.close(held[0])
                stack.pop()
                continue
            name = pending.pop()
            child_parts = parts + (name,)
            try:
                if held[0] is None:
                    held[0] = open_folder(root_fd, parts)
                child = os.open(name, DIR_FLAGS, dir_fd=held[0])
            except OSError as error:
                skip(b"/".join(child_parts), _why(error, core.NOT_LISTABLE))
                continue
            stack.append((child_parts, [child], visit(child, child_parts)))
            if len(stack) > HELD_FOLDERS:
                deep = stack[-HELD_FOLDERS - 1][1]
                if deep[0] is not None:
                    os.close(deep[0])
                    deep[0] = None
    finally:
        for _, held, _ in stack:
            if held[0] is not None:
                os.close(held[0])
    found.walked = len(paths)
    paths.sort()
    paths.append(b"")
    found.digest = hashlib.sha256(b"\0".join(paths)).hexdigest()
    return found


class ChildSetup:
    """Runs in the harness's process between fork and exec, for when the
    guard is gone: the harness is to die with the runner (the thread that
    started it), even when the runner is killed with SIGKILL."""

    def __init__(self) -> None:
        import ctypes  # only here: the common way needs no code in the child
        self.prctl = ctypes.CDLL(None, use_errno=True).prctl
        self.parent = os.getpid()

    def __call__(self) -> None:
        self.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != self.parent:
            os.kill(os.getpid(), signal.SIGKILL)


GUARD_ENTRY = struct.Struct("=i")


class Guard:
    """A process of its own that ends the harnesses' process groups when the
    runner ends, however it ends (SIGKILL of the runner or of its whole
    group included). The runner tells it each group it starts (+pid) and
    each one it has reaped (-pid) over a pipe; the end of the pipe is the end
    of the runner. It costs a write per run, where asking the system to
    kill each harness with its parent costs a program or a full fork per
    run."""

    def __init__(self) -> None:
        read, self.write = os.pipe()   # not inherited by the harnesses
        self.lock = threading.Lock()
        self.pid = os.fork()
        if self.pid == 0:
            try:
                self._serve(read)
            finally:
                os._exit(0)
        os.close(read)

    def _serve(self, read: int) -> None:
        # Out of the runner's session, deaf to its terminal's and its group's
        # signals, holding none of its descriptors but the pipe.
        os.setsid()
        os.chdir("/")
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            signal.signal(number, signal.SIG_IGN)
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        os.closerange(3, read)
        os.closerange(read + 1, os.sysconf("SC_OPEN_MAX"))
        groups: set[int] = set()
        pending = b""
        while True:
            data = os.read(read, 1 << 12)
            if not data:
                break
            pending += data
            whole = len(pending) - len(pending) % GUARD_ENTRY.size
            for (pid,) in GUARD_ENTRY.iter_unpack(pending[:whole]):
                if pid > 0:
                    groups.add(pid)
                else:
                    groups.discard(-pid)
            pending = pending[whole:]
        for group in groups:
            try:
                os.killpg(group, signal.SIGKILL)
            except OSError:
                pass

    def alive(self) -> bool:
        with self.lock:
            if self.write < 0:
                return False
            try:
                return os.waitpid(self.pid, os.WNOHANG)[0] == 0
            except ChildProcessError:
                return False

    def tell(self, pid: int) -> bool:
        """Tells the guard of a group started (pid) or reaped (-pid); False
        when the guard is gone."""
        with self.lock:
            if self.write < 0:
                return False
            try:
                os.write(self.write, GUARD_ENTRY.pack(pid))
                return True
            except OSError:
                return False

    def close(self) -> None:
        """Ends the guard (the runner's harnesses have all been reaped)."""
        with self.lock:
            if self.write < 0:
                return
            os.close(self.write)
            self.write = -1
        try:
            os.waitpid(self.pid, 0)
        except ChildProcessError:
            pass


@dataclass
class RunResult:
    reader: core.OutputReader
    status: int | None = None    # exit status, or None when ended by a signal
    signal: int | None = None
    hung: bool = False           # a file without its line in time
    startup_hung: bool = False   # no banner in time
    flooded: bool = False
    error: bytes = b""           # standard error: the crash record and the module map
    seconds: float = 0.0
    # A hung scan's threads as the system saw them before it ended.
    threads: list[dict[str, Any]] = field(default_factory=list)

    def clean(self) -> bool:
        return (self.status == 0 and not self.hung and not self.flooded
                and not self.startup_hung and self.reader.banner is not None)

    def started(self) -> bool:
        return self.reader.banner is not None

    def ending(self) -> str:
        if self.flooded:
            return "flood"
        if self.hung or self.startup_hung:
            return "hang"
        if self.signal is not None:
            return "signal %d" % self.signal
        return "exit %s" % self.status


class Harness:
    """Runs the harness in a folder and reads its output as it comes."""

    def __init__(self, program: str, timeout: float, reader_program: str | None,
                 stop: threading.Event, flood_limit: int = FLOOD_LIMIT) -> None:
        self.program = program
        self.timeout = timeout
        self.startup_limit = max(60.0, timeout)
        self.reader_program = reader_program
        self.stop = stop
        self.flood_limit = flood_limit
        # The harness is to die with the runner, even one killed with
        # SIGKILL: its guard sees to that; without the guard (killed by
        # someone), each harness asks the system for it between fork and exec.
        self.command = [program]
        self.guard = Guard()
        self.setup: ChildSetup | None = None
        self.lock = threading.Lock()
        self.starts = 0

    def run(self, folder_fd: int, names: list[bytes],
            on_lines: Callable[[list[core.Line]], None] | None = None,
            startup_limit: float | None = None) -> RunResult:
        """One run of the harness in the folder open as `folder_fd`, whose
        listing order is `names`. The clock of a hang starts at the banner:
        start-up has its own, longer limit."""
        if self.stop.is_set():
            raise Stopped()
        if self.setup is None and not self.guard.alive():
            self.setup = ChildSetup()
        result = RunResult(core.OutputReader(names, self.flood_limit))
        with self.lock:
            self.starts += 1
        began = time.monotonic()
        process = subprocess.Popen(self.command, cwd="/proc/self/fd/%d" % folder_fd,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True,
                                   preexec_fn=self.setup)
        guarded = self.setup is None and self.guard.tell(process.pid)
        try:
            self._watch(process, result, on_lines,
                        self.startup_limit if startup_limit is None else startup_limit)
        finally:
            self._kill(process)
            code = process.wait()
            if guarded:
                self.guard.tell(-process.pid)
            assert process.stdout is not None and process.stderr is not None
            process.stdout.close()
            process.stderr.close()
        result.seconds = time.monotonic() - began
        result.reader.finish()
        if code < 0:
            result.signal = -code
        else:
            result.status = code
        return result

    def close(self) -> None:
        """Ends the harness's guard: no run is left."""
        self.guard.close()

    def _watch(self, process: subprocess.Popen[bytes], result: RunResult,
               on_lines: Callable[[list[core.Line]], None] | None,
               startup_limit: float) -> None:
        """Reads until the harness has exited (not until its pipes close: a
        process it started may hold them), ending it when a file takes too
        long, its output floods, or the runner stops."""
        assert process.stdout is not None and process.stderr is not None
        out, err = process.stdout.fileno(), process.stderr.fileno()
        reader = result.reader
        exited = os.pidfd_open(process.pid)
        selector = selectors.DefaultSelector()
        pause = select.poll()
        pause.register(exited, select.POLLIN)
        try:
            selector.register(out, selectors.EVENT_READ)
            selector.register(err, selectors.EVENT_READ)
            selector.register(exited, selectors.EVENT_READ)
            open_pipes = 2
            last = time.monotonic()
            killed = False
            ending: stacks.HangEnd | None = None
            while True:
                if self.stop.is_set():
                    self._kill(process)
                    raise Stopped()
                done = False
                for key, _ in selector.select(0.2):
                    if key.fd == exited:
                        done = True
                        continue
                    data = os.read(key.fd, 1 << 16)
                    if not data:
                        selector.unregister(key.fd)
                        open_pipes -= 1
                    elif key.fd == err:
                        self._take_error(result, data)
                    else:
                        had_banner = reader.banner is not None
                        new = reader.feed(data)
                        if new or (not had_banner and reader.banner is not None):
                            last = time.monotonic()
                        if new and on_lines is not None:
                            on_lines(reader.lines[-new:])
                if done or (killed and open_pipes == 0):
                    break
                if killed:
                    continue
                # The harness writes each line as it ends: a moment's pause
                # lets lines gather in the pipe, so that one read takes many.
                # Its end ends the pause.
                pause.poll(PAUSE * 1000)
                if reader.flooded or result.flooded:
                    result.flooded = True
                elif reader.banner is None:
                    result.startup_hung = time.monotonic() - last > startup_limit
                else:
                    result.hung = result.hung or time.monotonic() - last > self.timeout
                if result.hung and not (result.flooded or result.startup_hung):
                    if ending is None:
                        # The scan is asked where its threads are before it
                        # ends; its record comes on standard error.
                        ending = stacks.HangEnd(process.pid)
                        ending.begin()
                        result.threads = ending.threads
                    if not ending.due():
                        continue
                if result.flooded or result.startup_hung or result.hung:
                    self._kill(process)
                    killed = True
            # The harness has exited: what it wrote is in the pipes; what a
            # process it left behind writes later is not its.
            for fd in (out, err):
                os.set_blocking(fd, False)
                total = 0
                while total <= self.flood_limit:
                    try:
                        data = os.read(fd, 1 << 16)
                    except BlockingIOError:
                        break
                    if not data:
                        break
                    total += len(data)
                    if fd == err:
                        self._take_error(result, data)
                    else:
                        new = reader.feed(data)
                        if new and on_lines is not None:
                            on_lines(reader.lines[-new:])
        finally:
            selector.close()
            os.close(exited)

    def _take_error(self, result: RunResult, data: bytes) -> None:
        if len(result.error) < self.flood_limit:
            result.error += data[:self.flood_limit - len(result.error)]
        else:
            result.flooded = True

    @staticmethod
    def _kill(process: subprocess.Popen[bytes]) -> None:
        # The process is not reaped yet, so its group cannot be another's.
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass

    def symbolize(self, output: bytes) -> tuple[list[dict[str, Any]], dict[str, Any] | None]:
        """What the report reader reads from a run's output: the report's
        frames (JSON objects), and the crash record with its frames named
        (None when there is none, or no reader)."""
        if not self.reader_program:
            return [], None
        done = subprocess.run([self.reader_program, "--json", "-"], input=output,
                              capture_output=True, check=False)
        frames: list[dict[str, Any]] = []
        record: dict[str, Any] | None = None
        for line in done.stdout.decode("utf-8", "replace").splitlines():
            try:
                value = json.loads(line)
            except ValueError:
                continue
            if not isinstance(value, dict):
                continue
            if "crash" in value:
                record = record or value["crash"]
            else:
                frames.append(value)
        return frames, record


class Recorder(Protocol):
    """Takes outcome records (JSON objects) into the results."""

    def __call__(self, records: list[dict[str, Any]]) -> None: ...

    def verdicts(self, unit: Unit, lines: list[core.Line]) -> None:
        """Takes a run's verdict lines."""


@dataclass
class Context:
    """What every unit's scan needs."""
    harness: Harness
    corpus: bytes                # absolute
    root_fd: int
    work_root: bytes
    record: Recorder
    progress: Callable[[int], None]


class WorkFolder:
    """A folder under the output folder that holds links to some files of a
    corpus folder under their own names. Link targets longer than the
    system takes are reached through a chain of shorter links."""

    def __init__(self, context: Context, unit: Unit, names: list[bytes]) -> None:
        self.path = os.fsencode(tempfile.mkdtemp(prefix=b"run-", dir=context.work_root))
        self.fd = os.open(self.path, DIR_FLAGS)
        self.chain: bytes | None = None
        self.failed: list[tuple[bytes, str]] = []
        folder = context.corpus + (b"/" + unit.folder if unit.parts else b"")
        if len(folder) + 256 > core.PIECE:
            folder = self._chain(context.work_root, folder)
        for name in names:
            try:
                os.symlink(folder + b"/" + name, name, dir_fd=self.fd)
            except OSError as error:
                self.failed.append((name, "%s: %s" % (core.NOT_LINKABLE, error.strerror)))

    def _chain(self, work_root: bytes, folder: bytes) -> bytes:
        self.chain = os.fsencode(tempfile.mkdtemp(prefix=b"chain-", dir=work_root))
        previous = b""
        for i, piece in enumerate(core.path_pieces(folder)):
            link = b"c%d" % i
            os.symlink(piece if not previous else previous + b"/" + piece,
                       self.chain + b"/" + link)
            previous = link
        return self.chain + b"/" + previous

    def listing(self) -> list[bytes]:
        """The folder's names in the order the harness lists them."""
        with os.scandir(self.fd) as entries:
            return [os.fsencode(e.name) for e in entries]

    def remove(self) -> None:
        for folder in (self.path, self.chain):
            if folder is None:
                continue
            for name in os.listdir(folder):
                os.unlink(folder + b"/" + name)
            os.rmdir(folder)
        os.close(self.fd)


def file_record(unit: Unit, name: bytes, outcome: str, **fields: Any) -> dict[str, Any]:
    record: dict[str, Any] = core.path_fields(unit.path(name))
    record["outcome"] = outcome
    record.update(fields)
    return record


def text(data: bytes) -> str:
    """Bytes as text for JSON: UTF-8, each byte that is not as \\xHH."""
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("utf-8", "backslashreplace")


def line_records(unit: Unit, lines: list[core.Line],
                 ended: float) -> tuple[list[dict[str, Any]], list[bytes]]:
    """A run's verdict records, and their keys (their paths): there are as
    many of them as files, so they are made here without the general way's
    steps. `ended` is the time of the run's last line."""
    prefix = unit.prefix
    records: list[dict[str, Any]] = []
    keys: list[bytes] = []
    for name, verdict, stray in lines:
        path = prefix + name
        try:
            record: dict[str, Any] = {"path": path.decode("utf-8"), "outcome": "verdict"}
        except UnicodeDecodeError:
            record = core.path_fields(path)
            record["outcome"] = "verdict"
        try:
            record["verdict"] = verdict.decode("utf-8")
        except UnicodeDecodeError:
            record["verdict"] = text(verdict)
        if stray:
            record["stray"] = text(stray)
        records.append(record)
        keys.append(path)
    if records:
        # For the report's throughput plot.
        records[-1]["t"] = round(ended, 3)
    return records, keys


def scan_unit(context: Context, unit: Unit) -> None:
    """Scans one unit of work, going on past each crash, hang and flood:
    every name of it gets an outcome, or a reason why it has none."""
    try:
        folder_fd = open_folder(context.root_fd, unit.parts)
    except OSError as error:
        reason = _why(error, core.NOT_SEARCHABLE)
        context.record([file_record(unit, n, "unscanned", reason=reason) for n in unit.names])
        context.progress(len(unit.names))
        return
    try:
        _scan(context, unit, folder_fd)
    finally:
        os.close(folder_fd)


def _absolute(context: Context, unit: Unit, name: bytes) -> bytes:
    return context.corpus + b"/" + unit.path(name)


def _scan(context: Context, unit: Unit, folder_fd: int) -> None:
    harness = context.harness
    remaining = list(unit.names)
    in_place = unit.whole
    retried: set[bytes] = set()      # names run again after a run did not list them
    no_start = 0
    while remaining:
        work: WorkFolder | None = None
        if in_place:
            names, fd = remaining, folder_fd
        else:
            remaining = _present(context, unit, folder_fd, remaining)
            if not remaining:
                return
            work = WorkFolder(context, unit, remaining)
            if work.failed:
                context.record([file_record(unit, n, "unscanned", reason=why)
                                for n, why in work.failed])
                context.progress(len(work.failed))
            names, fd = work.listing(), work.fd
        in_place = False
        try:
            result = harness.run(fd, names, partial(_take_lines, context, unit))
        finally:
            if work is not None:
                work.remove()
        reader = result.reader
        if not result.started():
            # Not a file's doing: the harness did not get as far as its
            # banner. Tried once more, then recorded as such.
            no_start += 1
            if no_start < 2:
                continue
            why = "%s (%s): %s" % (core.NO_START, result.ending(),
                                   text(result.error[:400] or reader.startup[:400]))
            context.record([file_record(unit, n, "unscanned", reason=why) for n in names])
            context.progress(len(names))
            return
        culprit = reader.next_name()
        ended_well = result.status == 0 and not result.hung and not result.flooded
        not_listed = list(reader.skipped)
        if culprit is not None and ended_well:
            # Ended well without a line for these: the harness did not list
            # them (gone, or the folder changed since it was listed).
            not_listed += names[reader.at:]
            culprit = None
        elif culprit is None and not result.clean():
            context.record([run_end(context, unit, result)])
        again = [n for n in not_listed if n not in retried]
        gave_up = [n for n in not_listed if n in retried]
        if gave_up:
            context.record([file_record(unit, n, "unscanned", reason=core.NOT_LISTED)
                            for n in gave_up])
            context.progress(len(gave_up))
        retried.update(again)
        if culprit is None:
            remaining = again
            continue
        remaining = reader.rest() + again
        path = _absolute(context, unit, culprit)
        extra: dict[str, Any] = {}
        if reader.stray:
            extra["stray"] = text(reader.stray)
        if result.hung or result.flooded:
            outcome = "flood" if result.flooded else "hang"
            hang: dict[str, Any] = {}
            if not result.flooded:
                # Its stacks, signature and group, as a crash's.
                hang = stacks.hang_record(harness, "", result.error, result.threads)
                for key in ("path", "outcome", "ending"):
                    hang.pop(key, None)
            context.record([file_record(
                unit, culprit, outcome, ending=outcome,
                reproducer=core.reproducer(os.fsencode(harness.program), path,
                                           harness.timeout * 2 + 10), **hang, **extra)])
        else:
            crash = confirm(context, unit, folder_fd, culprit, result)
            crash.update(extra)
            context.record([crash])
        context.progress(1)


def _take_lines(context: Context, unit: Unit, lines: list[core.Line]) -> None:
    """A run's lines, recorded as they come while the run goes on."""
    context.record.verdicts(unit, lines)
    context.progress(len(lines))


def _present(context: Context, unit: Unit, folder_fd: int, names: list[bytes]) -> list[bytes]:
    """The names still in the folder; the others are recorded as gone."""
    present, gone = [], []
    for name in names:
        try:
            os.stat(name, dir_fd=folder_fd, follow_symlinks=False)
            present.append(name)
        except FileNotFoundError:
            gone.append(name)
        except OSError:
            present.append(name)
    if gone:
        context.record([file_record(unit, n, "unscanned", reason=core.VANISHED) for n in gone])
        context.progress(len(gone))
    return present


def run_end(context: Context, unit: Unit, result: RunResult) -> dict[str, Any]:
    """A run that printed every file's line and then ended badly (a fault
    in an exit handler...): a crash of the folder's run, not of a file."""
    report = result.reader.report or b""
    folder = context.corpus + (b"/" + unit.folder if unit.parts else b"")
    record: dict[str, Any] = core.path_fields(unit.folder + b"/")
    record.update({"outcome": "run-end", "unit": unit.label, "ending": result.ending(),
                   "report": text(report), "modules": text(core.module_map(result.error)),
                   "stray": text(result.reader.stray),
                   "reproducer": core.folder_reproducer(
                       os.fsencode(context.harness.program), folder)})
    return record


def confirm(context: Context, unit: Unit, folder_fd: int, name: bytes,
            result: RunResult) -> dict[str, Any]:
    """Runs the harness on the crashing file alone, and describes the crash:
    its report, crash record and module map, grouped by the top frames of
    the record's faulting thread (of the report where there is no record)."""
    harness = context.harness
    work = WorkFolder(context, unit, [name])
    try:
        alone = harness.run(work.fd, [name]) if not work.failed else None
    finally:
        work.remove()
    reproduced = (alone is not None and alone.started() and alone.reader.next_name() == name
                  and not alone.clean() and not alone.hung and not alone.flooded)
    source = alone if alone is not None and reproduced else result
    report = source.reader.report or b""
    record = core.crash_record(source.error)
    frames, read = harness.symbolize(report + source.error) \
        if report or record is not None else ([], None)
    code = core.report_code(report)
    # Only frames the reader named group (raw addresses differ from run to
    # run): the record's faulting thread, else the report.
    tops = core.faulting_frames(read) or frames
    sig = core.signature(code if code is not None else source.ending(), tops)
    return file_record(unit, name, "crash", ending=result.ending(), reproduced=reproduced,
                       signature=sig, group=core.group_id(sig), report=text(report),
                       record=read if read is not None else record,
                       modules=text(core.module_map(source.error)), frames=frames,
                       reproducer=core.reproducer(os.fsencode(harness.program),
                                                  _absolute(context, unit, name)))
