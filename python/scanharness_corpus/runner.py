"""The process-driving part of the corpus runner: harness runs with time
limits, work folders of links, and the walk over one folder that goes on
past every crash and hang."""
import json
import os
import select
import shlex
import signal
import subprocess
import tempfile
import threading
import time

from . import core, stacks


class Stopped(Exception):
    """The runner was asked to stop (SIGINT, SIGTERM)."""


class RunResult:
    def __init__(self) -> None:
        self.reader: core.OutputReader | None = None
        self.status: int | None = None    # exit status, or None when ended by a signal
        self.signal: int | None = None
        self.hung = False
        self.error = b""      # standard error: the crash record and the module map
        self.threads: list[dict] = []   # a hung scan's threads as the system saw them

    def clean(self):
        return (self.status == 0 and not self.hung and self.reader is not None
                and self.reader.next_name() is None)

    def ending(self):
        if self.hung:
            return "hang"
        if self.signal is not None:
            return "signal %d" % self.signal
        return "exit %s" % self.status


def listing(directory):
    """What the harness scans in `directory`, in its listing order: every
    entry but directories (and links to them), as bytes."""
    names = []
    with os.scandir(os.fsencode(directory)) as entries:
        for entry in entries:
            try:
                if entry.is_dir(follow_symlinks=True):
                    continue
            except OSError:
                pass
            names.append(entry.name)
    return names


class Harness:
    """Runs the harness in a folder and reads its output as it comes."""

    def __init__(self, program, timeout, reader_program, stop_event):
        self.program = program
        self.timeout = timeout
        self.reader_program = reader_program
        self.stop_event = stop_event
        self.starts = 0
        self.lock = threading.Lock()
        self.running = set()

    def run(self, directory, names, on_lines=None):
        result = RunResult()
        result.reader = core.OutputReader(names)
        with self.lock:
            self.starts += 1
        process = subprocess.Popen([self.program], cwd=directory, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   start_new_session=True)
        with self.lock:
            self.running.add(process)
        try:
            self._read(process, result, on_lines)
        finally:
            with self.lock:
                self.running.discard(process)
        code = process.wait()
        if code < 0:
            result.signal = -code
        else:
            result.status = code
        return result

    def _read(self, process, result, on_lines):
        streams = {process.stdout.fileno(): "out", process.stderr.fileno(): "err"}
        last_progress = time.monotonic()
        ending = None
        while streams:
            if self.stop_event.is_set():
                self._kill(process)
                raise Stopped()
            ready, _, _ = select.select(list(streams), [], [], 0.2)
            for fd in ready:
                data = os.read(fd, 65536)
                if not data:
                    del streams[fd]
                    continue
                if streams[fd] == "err":
                    result.error += data
                    continue
                before_banner = result.reader.banner is None
                new = result.reader.feed(data)
                if new or (before_banner and result.reader.banner is not None):
                    last_progress = time.monotonic()
                    if new and on_lines:
                        on_lines(new)
            if streams and time.monotonic() - last_progress > self.timeout:
                result.hung = True
                # The scan is asked where its threads are before it ends.
                ending = stacks.HangEnd(process.pid)
                ending.begin()
                result.threads = ending.threads
                # What is left in the pipes is read to their end.
                last_progress = float("inf")
            if ending is not None and ending.due():
                self._kill(process)
                ending = None
        if ending is not None:
            self._kill(process)

    @staticmethod
    def _kill(process):
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def stop_all(self):
        with self.lock:
            for process in list(self.running):
                self._kill(process)

    def symbolize(self, output: bytes) -> tuple[list[dict], dict | None]:
        """What the report reader reads from a run's output: the report's
        frames (JSON objects), and the crash record with its frames named
        (None when there is none, or no reader)."""
        if not self.reader_program:
            return [], None
        done = subprocess.run([self.reader_program, "--json", "-"], input=output,
                              capture_output=True, check=False)
        frames, record = [], None
        for line in done.stdout.decode("utf-8", "replace").splitlines():
            try:
                value = json.loads(line)
            except ValueError:
                continue
            if "crash" in value:
                record = record or value["crash"]
            else:
                frames.append(value)
        return frames, record


def link_folder(work_root, folder, names):
    """A work folder of links to `names` of `folder`, under their own names."""
    path = tempfile.mkdtemp(prefix="run-", dir=work_root)
    for name in names:
        os.symlink(os.path.join(os.fsencode(folder), name), os.path.join(os.fsencode(path), name))
    return path


def remove_folder(path):
    for name in os.listdir(os.fsencode(path)):
        os.unlink(os.path.join(os.fsencode(path), name))
    os.rmdir(path)


def reproducer(harness, path):
    """A command that runs the harness on that one file."""
    return ("d=$(mktemp -d) && ln -s %s \"$d/\" && cd \"$d\" && %s; echo \"status $?\""
            % (shlex.quote(os.fsdecode(path)), shlex.quote(harness)))


def scan_unit(harness, corpus, unit, work_root, record, in_place):
    """Scans one unit of work (a folder's names, or a batch of them), going
    on past each crash and hang. `record(dict)` takes each outcome."""
    folder = os.path.join(os.fsencode(corpus), unit["folder"])
    remaining = list(unit["names"])
    first = True
    while remaining:
        if first and in_place:
            directory, names, work = folder, remaining, None
        else:
            work = link_folder(work_root, folder, remaining)
            directory, names = work, listing(work)
        first = False
        try:
            result = harness.run(directory, names)
        finally:
            if work is not None:
                remove_folder(work)
        record_verdicts(record, unit["folder"], result.reader.verdicts)
        culprit = result.reader.next_name()
        if result.clean() or culprit is None:
            if not result.clean():
                # Every file has its line, yet the run did not end well: the
                # end of the process is no file's.
                record({"path": relative(unit["folder"], b""), "outcome": "run-end",
                        "ending": result.ending()})
            return
        done = len(result.reader.verdicts)
        remaining = names[done + 1:]
        path = relative(unit["folder"], culprit)
        if result.hung:
            record(stacks.hang_record(harness, path, result.error, result.threads))
            continue
        record(confirm(harness, folder, culprit, path, result, work_root))


def record_verdicts(record, folder, verdicts):
    """The verdicts of a run, as records; many at once (the common case is
    thousands of lines, and each record costs)."""
    records = [{"path": relative(folder, name), "outcome": "verdict",
                "verdict": verdict.decode("utf-8", "surrogateescape")}
               for name, verdict in verdicts]
    if records:
        # The time of a run's last line, for the report's throughput plot.
        records[-1]["t"] = round(time.time(), 3)
    record.many(records)


def confirm(harness, folder, name, path, result, work_root):
    """Runs the harness on the crashing file alone, and describes the crash:
    its report, crash record and module map, grouped by the top frames of
    the record's faulting thread (of the report where there is no record)."""
    work = link_folder(work_root, folder, [name])
    try:
        alone = harness.run(work, [name])
    finally:
        remove_folder(work)
    reproduced = alone.reader.next_name() == name and not alone.clean() and not alone.hung
    source = alone if reproduced else result
    report = source.reader.report or b""
    record = core.crash_record(source.error)
    frames, read = harness.symbolize(report + source.error) \
        if report or record is not None else ([], None)
    code = core.report_code(report)
    # Only frames the reader named group (raw addresses differ from run to
    # run): the record's faulting thread, else the report.
    tops = core.faulting_frames(read) or frames
    sig = core.signature(code if code is not None else source.ending(), tops)
    return {"path": path, "outcome": "crash", "ending": result.ending(), "reproduced": reproduced,
            "signature": sig, "group": core.group_id(sig),
            "report": report.decode("utf-8", "surrogateescape"),
            "record": read if read is not None else record,
            "modules": core.module_map(source.error).decode("utf-8", "surrogateescape"),
            "frames": frames,
            "reproducer": reproducer(harness.program, os.path.join(folder, name))}


def relative(folder, name):
    """A file's path relative to the corpus, as text (bytes that are no
    UTF-8 kept as surrogates)."""
    return os.fsdecode(os.path.join(folder, name) if folder else name)
