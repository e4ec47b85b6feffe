"""Where a hung scan was: before a hung harness run is ended, the runner
asks the scan for a record of every thread's stack, and hangs are grouped
by those stacks as crashes are by theirs.

The harness's own watcher answers SIGQUIT with a crash record of every
thread (the README's "Watched from outside"), and then ends the scan; the
runner reads that record from standard error as it reads a crash's. Where
SIGQUIT cannot reach the scan (the runner was started with it ignored,
which its children inherit), the system's view is taken instead: each
thread's instruction address from /proc/PID/task/TID/syscall, placed in
its module through /proc/PID/maps. Either way the time is bounded: the
run's process group is killed `GRACE` seconds after the request at the
latest, whatever the scan does.

SIGQUIT's default action dumps a core, which would land in the folder the
scan runs in: the corpus itself. The scan's core size limit is set to 0
first, and where that cannot be done SIGQUIT is not sent."""
import os
import resource
import signal
import time
from dataclasses import dataclass, field
from typing import Any

from . import core

# Seconds a hung scan has to write its record before its group is killed.
GRACE = 5.0


def quit_reaches(pid: int) -> bool:
    """Whether SIGQUIT sent to `pid` would be acted on: the process does
    not ignore it (an ignored signal stays ignored across exec)."""
    try:
        with open("/proc/%d/status" % pid, encoding="ascii", errors="replace") as f:
            for line in f:
                if line.startswith("SigIgn:"):
                    return not int(line.split()[1], 16) & (1 << (signal.SIGQUIT - 1))
    except (OSError, ValueError, IndexError):
        return False
    return False


def no_core(pid: int) -> bool:
    """Sets the process's core size limit to 0; whether that was done."""
    try:
        resource.prlimit(pid, resource.RLIMIT_CORE, (0, 0))
    except (OSError, ValueError):
        return False
    return True


def module_at(maps: list[tuple[int, int, int, str]], address: int) -> dict[str, Any]:
    """A frame for `address`: its module and offset where a mapped file
    holds it, else the raw address."""
    for start, end, offset, path in maps:
        if start <= address < end and path.startswith("/"):
            return {"address": "0x%X" % address, "module": os.path.basename(path),
                    "offset": address - start + offset}
    return {"address": "0x%X" % address}


def read_maps(pid: int) -> list[tuple[int, int, int, str]]:
    maps = []
    try:
        with open("/proc/%d/maps" % pid, encoding="utf-8", errors="replace") as f:
            for line in f:
                parts = line.split(None, 5)
                if len(parts) < 6:
                    continue
                low, high = parts[0].split("-")
                maps.append((int(low, 16), int(high, 16), int(parts[2], 16), parts[5].strip()))
    except (OSError, ValueError):
        pass
    return maps


def system_view(pid: int) -> list[dict[str, Any]]:
    """Every thread of `pid` as the system shows it: its name, and where
    it is if it waits in a system call ("running" threads have no place)."""
    threads = []
    maps = read_maps(pid)
    try:
        tids = sorted(int(t) for t in os.listdir("/proc/%d/task" % pid) if t.isdigit())
    except OSError:
        return []
    for tid in tids:
        base = "/proc/%d/task/%d/" % (pid, tid)
        try:
            with open(base + "comm", encoding="utf-8", errors="replace") as f:
                name = f.read().strip()
            with open(base + "syscall", encoding="ascii", errors="replace") as f:
                words = f.read().split()
        except OSError:
            continue
        frames = []
        if len(words) >= 3 and words[0].lstrip("-").isdigit() and words[-1].startswith("0x"):
            frames.append(module_at(maps, int(words[-1], 16)))
        threads.append({"thread": tid, "role": "scan" if tid == pid else "other",
                        "name": name, "frames": frames,
                        "state": "system call %s" % words[0] if frames else
                        (words[0] if words else "unknown")})
    return threads


@dataclass
class HangEnd:
    """The end of one hung harness run: `begin` takes the system's view of
    the scan's threads and asks the scan for its own record; `due` says
    when the run's process group must be killed."""
    pid: int
    grace: float = GRACE
    deadline: float = 0.0
    asked: bool = False
    threads: list[dict[str, Any]] = field(default_factory=list)

    def begin(self) -> None:
        self.threads = system_view(self.pid)
        if quit_reaches(self.pid) and no_core(self.pid):
            try:
                os.kill(self.pid, signal.SIGQUIT)
                self.asked = True
            except OSError:
                pass
        self.deadline = time.monotonic() + (self.grace if self.asked else 0.0)

    def due(self) -> bool:
        return time.monotonic() >= self.deadline


def scan_thread(stacks: list[dict[str, Any]]) -> list[dict[str, Any]]:
    """The frames of the thread that was in the engine's scan call: the
    one whose frames name ScanSingleFile, else the thread the record marks
    as taking the signal, else the first."""
    for stack in stacks:
        if any(frame.get("function") == "ScanSingleFile" for frame in stack.get("frames", [])):
            return stack["frames"]
    for stack in stacks:
        if stack.get("role") in ("faulting", "scan"):
            return stack["frames"]
    return stacks[0]["frames"] if stacks else []


def hang_record(harness: Any, path: str, error: bytes,
                threads: list[dict[str, Any]]) -> dict[str, Any]:
    """The outcome record of a hang: its signature and group from the
    scan's own record of its stacks (named by the report reader), else
    from the system's view; every thread's stacks kept."""
    stacks: list[dict[str, Any]] = []
    source = "none"
    found = core.crash_record(error)
    if found is not None:
        _, named = harness.symbolize(error)
        stacks = (named or found).get("stacks") or []
        source = "record"
    if not any(stack.get("frames") for stack in stacks) and threads:
        stacks, source = threads, "system"
    tops = scan_thread(stacks)
    sig = core.signature("hang", tops) if tops else "hang | no stacks"
    first = [s for s in stacks if s.get("frames") is tops] + \
        [s for s in stacks if s.get("frames") is not tops]
    record = {"path": path, "outcome": "hang", "ending": "hang", "signature": sig,
              "group": core.group_id(sig), "stacks from": source, "stacks": first}
    if found is not None:
        record["modules"] = core.module_map(error).decode("utf-8", "surrogateescape")
    return record
