"""The process-driving part of the corpus runner: the walk over the corpus
by open folders, harness runs with time and output limits, work folders of
links, and the scan of one unit of work that goes on past every crash, hang
and flood."""
import base64
import binascii
import bisect
import errno
import fcntl
import json
import os
import select
import signal
import stat
import struct
import subprocess
import sys
import threading
import time
from functools import partial
from typing import Any, Callable, NamedTuple, Protocol

from . import core

DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
PR_SET_PDEATHSIG = 1
# Output of one run beyond which the run is a flood: stray text on standard
# output (or a line without its end), or standard error.
FLOOD_LIMIT = 8 << 20
# Folders of the walk that keep their descriptor open (the deepest ones).
HELD_FOLDERS = 32
# Seconds between reads of a run's output.
PAUSE = 0.002
# The size asked for the pipe of a run's output (the most the system gives
# a process that is not privileged).
PIPE_SIZE = 1 << 20


class Stopped(Exception):
    """The runner was asked to stop (SIGINT, SIGTERM, SIGHUP)."""


class OutputFailed(Exception):
    """The runner's own output could not be written (a full disk...)."""


class Unit:
    """A unit of work: names of one folder (all of them, or a batch)."""
    __slots__ = ("parts", "names", "index", "whole", "piece", "plain", "plain_count",
                 "suspect")

    def __init__(self, parts: tuple[bytes, ...], names: list[bytes], index: int = 0,
                 whole: bool = True, piece: str = "") -> None:
        self.parts = parts            # the folder's path in the corpus, by name
        self.names = names
        self.index = index            # the batch
        self.whole = whole            # all of the folder's entries: it can run in place
        self.piece = piece            # which part of the batch, when cut for the workers
        # A file scanned alone before the rest, since an earlier runner died
        # while a run was on it.
        self.suspect = False
        # The names whose verdicts were written straight from the
        # harness's bytes (runs of names), and how many: they are counted,
        # not kept as records.
        self.plain: list[list[bytes]] = []
        self.plain_count = 0

    def __repr__(self) -> str:
        return "Unit(%r, %d names, %s)" % (self.folder, len(self.names), self.label)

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


class Walk:
    """What the walk found: the units of work, the entries that cannot be
    scanned and why, and a digest of every entry's path that names the
    corpus as it was."""

    def __init__(self) -> None:
        self.units: list[Unit] = []
        self.skipped: list[tuple[bytes, str]] = []
        self.walked = 0
        self.digest = ""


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


def digest_pieces(prefix: bytes, leaves: list[bytes],
                  folders: list[tuple[bytes, list[bytes]]]) -> list[bytes]:
    """The corpus digest's bytes for one folder, in order: each path under
    it (`prefix` and a name) with a NUL after it, in the order of the
    paths' bytes. `leaves` are the names of its entries that are paths of
    their own, `folders` its subfolders' pieces, each under its name and a
    slash: all the paths of a subfolder sort together, where its name and
    a slash would."""
    leaves.sort()
    joint = b"\0" + prefix

    def run(names: list[bytes]) -> bytes:
        return prefix + joint.join(names) + b"\0"

    if not folders:
        return [run(leaves)] if leaves else []
    folders.sort(key=lambda folder: folder[0])
    pieces: list[bytes] = []
    start = 0
    for key, inner in folders:
        at = bisect.bisect_left(leaves, key, start)
        if at > start:
            pieces.append(run(leaves[start:at]))
        pieces.extend(inner)
        start = at
    if start < len(leaves):
        pieces.append(run(leaves[start:]))
    return pieces


def walk(root_fd: int, batch: int, exclude: set[tuple[int, int]],
         stop: threading.Event | None = None,
         on_unit: Callable[[Unit], None] | None = None,
         on_skip: Callable[[bytes, str], None] | None = None) -> Walk:
    """Every entry under the corpus, depth first, each folder listed from an
    open descriptor (openat), so that no path is ever spelled out: files to
    scan in units of at most `batch`, and the rest with their reasons, each
    handed to `on_unit` and `on_skip` as soon as its folder is listed.
    Folders whose (device, inode) is in `exclude` (the output folder) are
    left out. Only the descriptors of the folders on the way down are
    open."""
    found = Walk()

    class Frame:
        """A folder on the way down: its path, its descriptor (None once
        closed to keep under the process's limit: opened again by name from
        the root when needed), the subfolders still to walk, and the
        digest's parts of what was walked in it."""
        __slots__ = ("parts", "fd", "pending", "leaves", "folders")

        def __init__(self, parts: tuple[bytes, ...], fd: int) -> None:
            self.parts, self.fd = parts, fd
            self.pending: list[bytes] = []
            self.leaves: list[bytes] = []
            self.folders: list[tuple[bytes, list[bytes]]] = []

    def skip(frame: Frame, name: bytes, path: bytes, reason: str) -> None:
        found.skipped.append((path, reason))
        frame.leaves.append(name)
        if on_skip is not None:
            on_skip(path, reason)

    def visit(frame: Frame, parent: Frame | None) -> None:
        parts = frame.parts
        prefix = b"/".join(parts) + b"/" if parts else b""
        try:
            # By the descriptor's name in /proc, so that names come as
            # bytes, the path is short whatever the folder's depth, and the
            # folder is the one open.
            with os.scandir(b"/proc/self/fd/%d" % frame.fd) as listing:
                entries = list(listing)
        except OSError as error:
            where = parent if parent is not None else frame
            skip(where, parts[-1] if parts else b".", prefix.rstrip(b"/") or b".",
                 _why(error, core.NOT_LISTABLE))
            return
        if not os.access(".", os.X_OK, dir_fd=frame.fd):
            for entry in entries:
                skip(frame, entry.name, prefix + entry.name, core.NOT_SEARCHABLE)
            return
        # In listing order, which is the harness's: a folder of files
        # (the common one) at once, any other entry by entry.
        names: list[bytes] = []
        try:
            plain = all([entry.is_file(follow_symlinks=False) for entry in entries])
        except OSError:
            plain = False
        if plain:
            names = [entry.name for entry in entries]
            entries = []
        whole = True
        for entry in entries:
            name = entry.name
            try:
                if entry.is_file(follow_symlinks=False):
                    names.append(name)
                    continue
                if entry.is_dir(follow_symlinks=False):
                    info = entry.stat(follow_symlinks=False)
                    if (info.st_dev, info.st_ino) not in exclude:
                        frame.pending.append(name)
                    continue
                regular = False
                if entry.is_symlink():
                    try:
                        mode = entry.stat(follow_symlinks=True).st_mode
                    except OSError:
                        mode = stat.S_IFREG   # a broken link: the harness scans it
                    if stat.S_ISDIR(mode):
                        skip(frame, name, prefix + name, core.FOLDER_LINK)
                        continue
                    regular = stat.S_ISREG(mode)
            except OSError as error:
                skip(frame, name, prefix + name, _why(error, core.NOT_READABLE))
                whole = False
                continue
            if not regular:
                # A pipe or a device would hold the engine: never handed over.
                skip(frame, name, prefix + name, core.SPECIAL)
                whole = False
                continue
            names.append(name)
        frame.leaves.extend(names)
        found.walked += len(names)
        pieces = core.batches(names, batch)
        for index, piece in enumerate(pieces):
            if piece:
                unit = Unit(parts, piece, index, whole and len(pieces) == 1)
                found.units.append(unit)
                if on_unit is not None:
                    on_unit(unit)
        frame.pending.reverse()

    stack = [Frame((), os.dup(root_fd))]
    visit(stack[0], None)
    top: list[bytes] = []
    try:
        while stack:
            frame = stack[-1]
            if stop is not None and stop.is_set():
                raise Stopped()
            if not frame.pending:
                if frame.fd >= 0:
                    os.close(frame.fd)
                stack.pop()
                prefix = b"/".join(frame.parts) + b"/" if frame.parts else b""
                pieces = digest_pieces(prefix, frame.leaves, frame.folders)
                if stack:
                    stack[-1].folders.append((frame.parts[-1] + b"/", pieces))
                else:
                    top = pieces
                continue
            name = frame.pending.pop()
            child_parts = frame.parts + (name,)
            try:
                if frame.fd < 0:
                    frame.fd = open_folder(root_fd, frame.parts)
                child = os.open(name, DIR_FLAGS, dir_fd=frame.fd)
            except OSError as error:
                skip(frame, name, b"/".join(child_parts), _why(error, core.NOT_LISTABLE))
                continue
            stack.append(Frame(child_parts, child))
            visit(stack[-1], frame)
            if len(stack) > HELD_FOLDERS:
                deep = stack[-HELD_FOLDERS - 1]
                if deep.fd >= 0:
                    os.close(deep.fd)
                    deep.fd = -1
    finally:
        for frame in stack:
            if frame.fd >= 0:
                os.close(frame.fd)
    found.walked += len(found.skipped)
    import hashlib   # only here: the walk's end, on the walk's own thread
    digest = hashlib.sha256()
    for piece in top:
        digest.update(piece)
    found.digest = digest.hexdigest()
    return found


# A walker's message: its kind and the length of what follows.
WALK_HEAD = struct.Struct("=cI")
WALK_UNIT = struct.Struct("=I?")     # a unit's batch, and whether it is all of its folder
WALK_END = struct.Struct("=Q")       # the entries walked; the digest follows


WALKER = "scanharness-corpus-walk"


def find_walker(harness: str) -> str | None:
    """The compiled walk (scanharness-corpus-walk): beside the harness (a
    build), else where the package puts it for the harness or for this
    program (lib/scanharness in their prefix); None when there is none."""
    here = os.path.dirname(os.path.abspath(sys.argv[0]))
    for folder in (os.path.dirname(harness),
                   os.path.join(os.path.dirname(harness), "..", "lib", "scanharness"),
                   os.path.join(here, "..", "lib", "scanharness")):
        candidate = os.path.join(folder, WALKER)
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return os.path.normpath(candidate)
    return None


class Walker:
    """The walk in a process of its own, so that it never holds the
    interpreter's lock that the scan needs: what it finds comes over a pipe
    as it finds it. The compiled walk (`program`) where there is one, else
    this module's walk in a fork of the runner, made before any thread
    starts; both send the same messages. It ends with the runner: stopped
    by the same signals from a terminal, and at its next message once the
    runner is gone."""

    def __init__(self, root_fd: int, batch: int, exclude: set[tuple[int, int]],
                 program: str | None = None) -> None:
        read, write = os.pipe()
        self.spawned: subprocess.Popen[bytes] | None = None
        if program is not None:
            try:
                self.spawned = subprocess.Popen(
                    [program, str(root_fd), str(write), str(batch),
                     ",".join("%d:%d" % folder for folder in sorted(exclude)),
                     core.NOT_LISTABLE, core.NOT_SEARCHABLE, core.VANISHED, core.SPECIAL,
                     core.FOLDER_LINK, core.NOT_READABLE],
                    stdin=subprocess.DEVNULL, pass_fds=(root_fd, write))
            except OSError:
                pass   # not a program this machine runs: the runner's own walk
        if self.spawned is not None:
            self.pid = self.spawned.pid
        else:
            self.pid = os.fork()
            if self.pid == 0:
                status = 1
                try:
                    os.close(read)
                    # The corpus and the pipe only, at 3 and 4.
                    os.dup2(root_fd, 3)
                    os.dup2(write, 4)
                    os.closerange(5, os.sysconf("SC_OPEN_MAX"))
                    self._walk(3, 4, batch, exclude)
                    status = 0
                finally:
                    os._exit(status)
        os.close(write)
        self.read = read
        # Signalled through its descriptor: once reaped, its number may be
        # another process's.
        self.process = os.pidfd_open(self.pid)
        self.killed = False

    @staticmethod
    def _walk(root_fd: int, out: int, batch: int, exclude: set[tuple[int, int]]) -> None:
        def send(kind: bytes, data: bytes) -> None:
            data = WALK_HEAD.pack(kind, len(data)) + data
            while data:
                data = data[os.write(out, data):]

        def unit(found: Unit) -> None:
            send(b"U", WALK_UNIT.pack(found.index, found.whole) + found.folder + b"\0"
                 + b"\0".join(found.names))

        def skip(path: bytes, reason: str) -> None:
            send(b"S", path + b"\0" + reason.encode("utf-8", "surrogateescape"))

        stop = threading.Event()
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, lambda *_: stop.set())
        try:
            done = walk(root_fd, batch, exclude, stop, unit, skip)
        except Stopped:
            return
        except OSError as error:
            if error.errno == errno.EPIPE:
                return   # the runner is gone
            send(b"X", repr(error).encode("utf-8", "backslashreplace"))
            return
        except Exception as error:
            send(b"X", repr(error).encode("utf-8", "backslashreplace"))
            return
        send(b"E", WALK_END.pack(done.walked) + done.digest.encode("ascii"))

    def read_into(self, on_unit: Callable[[Unit], None] | None,
                  on_skip: Callable[[bytes, str], None] | None) -> Walk | None:
        """Takes what the walker finds, as it comes: the whole walk, or None
        when the runner stopped it. A walk that failed or ended before its
        end otherwise raises WalkFailed."""
        found = Walk()
        pending = b""
        failed: str | None = None
        ended = False
        try:
            while True:
                data = os.read(self.read, 1 << 20)
                if not data:
                    break
                pending += data
                at = 0
                while len(pending) - at >= WALK_HEAD.size:
                    kind, size = WALK_HEAD.unpack_from(pending, at)
                    start = at + WALK_HEAD.size
                    if len(pending) - start < size:
                        break
                    body = pending[start:start + size]
                    at = start + size
                    if kind == b"U":
                        index, whole = WALK_UNIT.unpack_from(body)
                        folder, *names = body[WALK_UNIT.size:].split(b"\0")
                        unit = Unit(tuple(folder.split(b"/")) if folder else (), names, index,
                                    whole)
                        found.units.append(unit)
                        if on_unit is not None:
                            on_unit(unit)
                    elif kind == b"S":
                        path, _, why = body.partition(b"\0")
                        reason = why.decode("utf-8", "surrogateescape")
                        found.skipped.append((path, reason))
                        if on_skip is not None:
                            on_skip(path, reason)
                    elif kind == b"E":
                        (found.walked,) = WALK_END.unpack_from(body)
                        found.digest = body[WALK_END.size:].decode("ascii")
                        ended = True
                    else:
                        failed = body.decode("utf-8", "replace")
                pending = pending[at:]
        finally:
            os.close(self.read)
            if self.spawned is not None:
                code = self.spawned.wait()
            else:
                code = os.waitstatus_to_exitcode(os.waitpid(self.pid, 0)[1])
        if failed is not None:
            raise WalkFailed(failed)
        if ended:
            return found
        # Stopped by the runner, or ended before its end by anything else
        # (a signal of its own, the system out of memory): a walk that is
        # not whole is no walk of the corpus.
        if self.killed:
            return None
        if code < 0:
            raise WalkFailed("the walk was ended by %s" % signal.Signals(-code).name)
        raise WalkFailed("the walk ended with status %d before its end" % code)

    def kill(self) -> None:
        """Stops the walk (the runner stops)."""
        self.killed = True
        try:
            signal.pidfd_send_signal(self.process, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def close(self) -> None:
        os.close(self.process)


class WalkFailed(Exception):
    """The walk of the corpus could not go on."""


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
        """Ends the guard (the runner's harnesses have all been reaped): it
        reads the end of its pipe, has no group left to end, and exits,
        without the runner waiting for it (reaped here if it is gone, by
        the system once the runner ends otherwise)."""
        with self.lock:
            if self.write < 0:
                return
            os.close(self.write)
            self.write = -1
        try:
            os.waitpid(self.pid, os.WNOHANG)
        except ChildProcessError:
            pass


class RunResult:
    """How one run of the harness went."""

    def __init__(self, reader: core.OutputReader) -> None:
        self.reader = reader
        self.status: int | None = None    # exit status, or None when ended by a signal
        self.signal: int | None = None
        self.hung = False                 # a file without its line in time
        self.startup_hung = False         # no banner in time
        self.flooded = False
        self.error = b""                  # standard error: the crash record and the module map
        self.seconds = 0.0
        # A hung scan's threads as the system saw them before it ended.
        self.threads: list[dict[str, Any]] = []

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
            on_output: Callable[[core.OutputReader, list[core.Taken]], None] | None = None,
            startup_limit: float | None = None) -> RunResult:
        """One run of the harness in the folder open as `folder_fd`, whose
        listing order is `names`; `on_output` takes the files' lines as they
        come. The clock of a hang starts at the banner: start-up has its
        own, longer limit."""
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
            self._watch(process, result, on_output,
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
               on_output: Callable[[core.OutputReader, list[core.Taken]], None] | None,
               startup_limit: float) -> None:
        """Reads until the harness has exited (not until its pipes close: a
        process it started may hold them), ending it when a file takes too
        long, its output floods, or the runner stops."""
        assert process.stdout is not None and process.stderr is not None
        out, err = process.stdout.fileno(), process.stderr.fileno()
        reader = result.reader
        # Room for many lines while the runner is busy elsewhere: the
        # harness need not wait for it.
        try:
            fcntl.fcntl(out, fcntl.F_SETPIPE_SZ, PIPE_SIZE)
        except OSError:
            pass
        exited = os.pidfd_open(process.pid)
        ready = select.poll()
        pause = select.poll()
        pause.register(exited, select.POLLIN)
        try:
            for fd in (out, err, exited):
                ready.register(fd, select.POLLIN)
            open_pipes = 2
            last = time.monotonic()
            killed = False
            ending: Any = None   # the hang's end (stacks.HangEnd), once it has begun
            while True:
                if self.stop.is_set():
                    self._kill(process)
                    raise Stopped()
                done = False
                for fd, _ in ready.poll(200):
                    if fd == exited:
                        done = True
                        continue
                    data = os.read(fd, 1 << 20)
                    if not data:
                        ready.unregister(fd)
                        open_pipes -= 1
                    elif fd == err:
                        self._take_error(result, data)
                    else:
                        had_banner = reader.banner is not None
                        new = reader.feed(data)
                        if new or (not had_banner and reader.banner is not None):
                            last = time.monotonic()
                        if new and on_output is not None:
                            on_output(reader, reader.take())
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
                        from . import stacks  # only for a hang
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
                        data = os.read(fd, 1 << 20)
                    except BlockingIOError:
                        break
                    if not data:
                        break
                    total += len(data)
                    if fd == err:
                        self._take_error(result, data)
                    else:
                        new = reader.feed(data)
                        if new and on_output is not None:
                            on_output(reader, reader.take())
        finally:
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

    def verdicts(self, unit: Unit, reader: core.OutputReader, taken: list[core.Taken]) -> None:
        """Takes a run's verdict lines, as its reader took them."""


class RunLog:
    """The harness runs under way (the output folder's `running`), so that a
    runner that is killed, by an engine that kills its parent say, leaves
    word of what each run was on: a run is written as it starts, with its
    names in its listing order (a run in place on a whole folder only says
    so: its order is the folder's own), and again as it ends. What a resumed
    run finds started and not ended was under way when its runner died. A
    run of a suspect file (see in_flight) is marked as such."""

    def __init__(self, path: str) -> None:
        self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC,
                          0o644)
        self.lock = threading.Lock()
        self.runs = 0

    def _write(self, record: dict[str, Any]) -> None:
        data = (json.dumps(record) + "\n").encode("ascii")
        try:
            while data:
                data = data[os.write(self.fd, data):]
        except OSError as error:
            raise OutputFailed("running: %s" % error.strerror) from None

    def start(self, unit: Unit, names: list[bytes], in_place: bool = False) -> int:
        record: dict[str, Any] = {}
        record.update({"folder" + k[4:]: v for k, v in core.path_fields(unit.folder).items()})
        if in_place:
            record["in place"] = True
        else:
            record["names"] = base64.b64encode(b"\0".join(names)).decode("ascii")
        if unit.suspect:
            record["suspect"] = True
        with self.lock:
            self.runs += 1
            number = self.runs
            self._write({"run": number, **record})
        return number

    def end(self, number: int) -> None:
        with self.lock:
            self._write({"ended": number})

    def close(self) -> None:
        """No run is under way: nothing is left to say."""
        os.ftruncate(self.fd, 0)
        os.close(self.fd)


def in_flight(data: bytes) -> list[tuple[bytes, list[bytes] | None, bool]]:
    """The runs that a `running` file shows started and not ended: each
    one's folder, names in listing order (None: in place, in the folder's
    own order), and whether it was a suspect's run. A torn last line is no
    run."""
    started: dict[int, tuple[bytes, list[bytes] | None, bool]] = {}
    for line in data.split(b"\n"):
        try:
            record = json.loads(line)
            if "ended" in record:
                started.pop(int(record["ended"]), None)
                continue
            folder = core.record_path({"path": record["folder"],
                                       **({"path_b64": record["folder_b64"]}
                                          if "folder_b64" in record else {})})
            names: list[bytes] | None = None
            if not record.get("in place"):
                names = base64.b64decode(record["names"]).split(b"\0") if record["names"] else []
            started[int(record["run"])] = (folder, names, bool(record.get("suspect")))
        except (ValueError, KeyError, TypeError, binascii.Error):
            continue
    return list(started.values())


class Context(NamedTuple):
    """What every unit's scan needs."""
    harness: Harness
    corpus: bytes                # absolute
    root_fd: int
    work_root: bytes
    record: Recorder
    progress: Callable[[int], None]
    running: RunLog | None = None


def make_folder(parent: bytes, prefix: bytes) -> bytes:
    """A new folder in `parent`, named `prefix` and a random part, that only
    this user may use."""
    while True:
        path = parent + b"/" + prefix + os.urandom(6).hex().encode()
        try:
            os.mkdir(path, 0o700)
            return path
        except FileExistsError:
            continue


class WorkFolder:
    """A folder under the output folder that holds links to some files of a
    corpus folder under their own names. Link targets longer than the
    system takes are reached through a chain of shorter links."""

    def __init__(self, context: Context, unit: Unit, names: list[bytes]) -> None:
        self.path = make_folder(context.work_root, b"run-")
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
        self.chain = make_folder(work_root, b"chain-")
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
                 ended: float | None) -> tuple[list[dict[str, Any]], list[bytes]]:
    """A run's verdict records, and their keys (their paths): there are as
    many of them as files, so they are made here without the general way's
    steps. `ended` is the time of the run's last line, which the last record
    carries (None: not the last)."""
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
    if records and ended is not None:
        # For the report's throughput plot.
        records[-1]["t"] = round(ended, 3)
    return records, keys


KILLED_RUNNER = "killed the runner"


def killed_runner(harness: bytes, corpus: bytes, path: bytes) -> dict[str, Any]:
    """The crash record of a file that killed the runner: the runner died
    while it was being scanned, once among others and once alone. There is
    no report; the reproducer runs the harness on it alone."""
    sig = core.signature(KILLED_RUNNER, [])
    record: dict[str, Any] = core.path_fields(path)
    record.update({"outcome": "crash", "ending": KILLED_RUNNER, "reproduced": True,
                   "signature": sig, "group": core.group_id(sig), "report": "",
                   "record": None, "modules": "", "frames": [],
                   "reproducer": core.reproducer(harness, corpus + b"/" + path)})
    return record


def listed_files(root_fd: int, parts: tuple[bytes, ...]) -> list[bytes]:
    """The names of a corpus folder's entries that are no folders (nor links
    to one), in its listing order: what a run in place on it lists."""
    fd = open_folder(root_fd, parts)
    try:
        with os.scandir(b"/proc/self/fd/%d" % fd) as entries:
            return [entry.name for entry in entries if not entry.is_dir()]
    finally:
        os.close(fd)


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
        try:
            number = context.running.start(unit, names, work is None) if context.running else 0
            try:
                result = harness.run(fd, names, partial(_take_lines, context, unit))
            finally:
                if context.running:
                    context.running.end(number)
        finally:
            if work is not None:
                work.remove()
        in_place = False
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
                from . import stacks  # only for a hang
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


def _take_lines(context: Context, unit: Unit, reader: core.OutputReader,
                taken: list[core.Taken]) -> None:
    """A run's lines, recorded as they come while the run goes on."""
    context.record.verdicts(unit, reader, taken)
    context.progress(sum(len(item.names) if isinstance(item, core.Plain) else len(item)
                         for item in taken))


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
        alone = None
        if not work.failed:
            number = context.running.start(unit, [name]) if context.running else 0
            try:
                alone = harness.run(work.fd, [name])
            finally:
                if context.running:
                    context.running.end(number)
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
