#!/usr/bin/env python3
"""Checks the discipline of the code that runs after a fault, two ways.

Tags (the default): a source file whose opening comment says "Fault context"
holds code that may run after a processor fault. Every function defined in
it carries, in the comment just above it, "Fault context" (it may run after
a fault: only raw system calls, static storage, no allocation, locks or
exceptions) or "Normal context" (it runs only before any fault). This prints
each function that has neither, as FILE:LINE: NAME, and exits with 1 when
there is one.

Calls (--calls): what the code really calls. Given the run-time library's
objects compiled with one section per function and per object
(-ffunction-sections -fdata-sections), it follows every reference of each
section reached from the fault's entry points (the signal handler and the
report step), through the library's own functions and data, and checks
every call that leaves the library against a list of calls that are safe
in a signal handler. A call of a name that the harness itself defines in
place of the C library's (its wrappers of sigprocmask, pthread_sigmask,
thread creation ...) is not safe, whatever the system's call would be: the
wrapper is the harness's code, which may look itself up or allocate. It
prints each call that is not on the list, with the chain of functions that
reaches it, and exits with 1 when there is one.

Usage: check-fault-context.py [FILE ...]   (default: every .cc under runtime/)
       check-fault-context.py --calls OBJECT ...
"""
import collections
import pathlib
import re
import subprocess
import sys

TAGS = ("Fault context", "Normal context")
NOT_FUNCTIONS = re.compile(
    r"^(?:(?:namespace|struct|class|enum|union|if|for|while|switch|return|static_assert|"
    r"typedef|using|asm|template)\b|#|//|\})")
ONE_LINE_DEFINITION = re.compile(r"^[A-Za-z_].*\(.*\{.*\}$")
RAW_START = re.compile(r'R"\(')


def opening_comment(lines):
    block = []
    for line in lines:
        if not line.startswith("//"):
            break
        block.append(line)
    return "\n".join(block)


def definitions(lines):
    """(line index, name) of each function defined at namespace scope."""
    in_raw = False
    i = 0
    while i < len(lines):
        line = lines[i]
        if in_raw:
            if ')"' in line:
                in_raw = False
            i += 1
            continue
        if RAW_START.search(line) and ')"' not in line[RAW_START.search(line).end():]:
            in_raw = True
            i += 1
            continue
        if not line or line[0].isspace() or NOT_FUNCTIONS.match(line) or "(" not in line:
            i += 1
            continue
        # The statement up to its first brace or semicolon.
        text, j = line, i
        while "{" not in text and ";" not in text and j + 1 < len(lines):
            j += 1
            text += " " + lines[j].strip()
        brace, semicolon = text.find("{"), text.find(";")
        if brace >= 0 and (semicolon < 0 or brace < semicolon) and text.find("(") < brace:
            head = text[: text.find("(")]
            if "=" not in head:
                name = head.split()[-1] if head.split() else "?"
                yield i, name.lstrip("*&")
        i = j + 1


def tagged(lines, index):
    """Whether the comment block above line `index` holds a context tag. A
    group of one-line definitions (accessors, perhaps one group per
    platform) shares the tag above the group."""
    k = index - 1
    while k >= 0 and (lines[k].startswith(("template", "[[", "#")) or
                      ONE_LINE_DEFINITION.match(lines[k])):
        k -= 1
    while k >= 0 and lines[k].startswith("//"):
        if any(tag in lines[k] for tag in TAGS):
            return True
        k -= 1
    return False


def check(path):
    lines = path.read_text().splitlines()
    if "Fault context" not in opening_comment(lines):
        return []
    return [f"{path}:{i + 1}: {name}" for i, name in definitions(lines) if not tagged(lines, i)]


# Where code runs after a fault: the signal handler (entered through its
# assembly entry) and the report step that the handler resumes into.
ENTRY_POINTS = ("scanharnessFaultEntry", "scanharnessOnFault", "scanharnessFaultReport")

# Calls that are safe in a signal handler: those that POSIX lists as
# async-signal-safe, and system-call wrappers that the C library documents
# as AS-Safe and that hold no lock (the Linux ones the harness uses), with
# the C library's fortified string copies and its errno and stack-guard
# helpers.
SAFE_CALLS = frozenset("""
    _Exit _exit abort accept access alarm bind chdir clock_gettime close connect
    dup dup2 execve faccessat fcntl fdatasync fork fstat fstatat fsync ftruncate
    getegid geteuid getgid getpid getppid getuid kill lseek lstat memccpy memchr
    memcmp memcpy memmove memset open openat pause pipe poll pselect pthread_kill
    pthread_self pthread_sigmask raise read readlink readlinkat recv recvfrom
    recvmsg rename select send sendmsg sendto sigaction sigaddset sigdelset
    sigemptyset sigfillset sigismember siglongjmp sigpending sigprocmask
    sigqueue sigsuspend sleep socket socketpair stat stpcpy stpncpy strcat
    strchr strcmp strcpy strcspn strlen strncat strncmp strncpy strnlen strrchr
    strspn strstr time umask uname unlink wait waitpid write
    dup3 pipe2 pread pwrite process_vm_readv process_vm_writev nanosleep
    sigaltstack syscall tgkill gettid
    __errno_location __stack_chk_fail __memcpy_chk __memmove_chk __memset_chk
    __strcat_chk __strcpy_chk __strncat_chk __strncpy_chk __stpcpy_chk
""".split())

# Calls that are not safe in a signal handler but that a function reached
# from a fault makes only on a path that no fault takes, with the reason:
# (call, caller's symbol) -> why.
SAFE_BY_PATH = {
    ("exit", "_ZN2rt8platform11exitProcessEtb"):
        "exitProcess calls exit only for a normal end: a fatal stop, which "
        "every fault makes, ends through _exit",
}


def elf_lines(option, path):
    return subprocess.run(["readelf", "-W", option, str(path)], capture_output=True,
                          text=True, check=True).stdout.splitlines()


class ObjectFile:
    """One object's sections, the section of each symbol it defines, the
    names each section refers to, and its global definitions."""

    def __init__(self, path):
        self.path = path
        self.section_names = {}
        for line in elf_lines("-S", path):
            m = re.match(r"\s*\[\s*(\d+)\]\s+(\S+)", line)
            if m:
                self.section_names[int(m.group(1))] = m.group(2)
        self.sections = set(self.section_names.values())
        self.symbol_section = {}
        self.globals = {}
        for line in elf_lines("-s", path):
            f = line.split()
            if len(f) < 8 or not re.fullmatch(r"\d+:", f[0]) or not f[6].isdigit():
                continue
            kind, binding, index, name = f[3], f[4], int(f[6]), f[7]
            if kind == "SECTION":
                continue
            section = self.section_names[index]
            self.symbol_section[name] = section
            if binding in ("GLOBAL", "WEAK"):
                self.globals[name] = section
        self.references = collections.defaultdict(list)
        current = None
        for line in elf_lines("-r", path):
            m = re.match(r"Relocation section '\.rela(\S+)'", line)
            if m:
                current = m.group(1)
                continue
            f = line.split()
            if current and len(f) >= 5 and re.fullmatch(r"[0-9a-f]{16}", f[0]):
                self.references[current].append(f[4])


def unsafe_calls(paths):
    """(call, chain) of each call reached from the entry points that is not
    safe after a fault; the chain names the sections that lead to it."""
    objects = [ObjectFile(p) for p in paths]
    defined = {}
    for obj in objects:
        for name, section in obj.globals.items():
            defined.setdefault(name, (obj, section))
    # The harness's own definitions of the C library's names: global, plain
    # C names that are not the harness's own entry points.
    wrappers = {n for n in defined if not n.startswith(("_Z", "scanharness", "_GLOBAL"))}
    missing = [e for e in ENTRY_POINTS if e not in defined]
    if missing:
        return [(e, ["(entry point not found in the objects)"]) for e in missing]
    found = []
    came_from = {}
    pending = [(defined[e], None) for e in ENTRY_POINTS]
    while pending:
        (obj, section), parent = pending.pop()
        key = (obj.path, section)
        if key in came_from:
            continue
        came_from[key] = parent
        for name in obj.references.get(section, []):
            if name == "_GLOBAL_OFFSET_TABLE_":
                continue
            if name in wrappers:
                target = None
            elif name in obj.sections:
                target = (obj, name)
            elif name in obj.symbol_section:
                target = (obj, obj.symbol_section[name])
            elif name in defined:
                target = defined[name]
            else:
                target = None
            if target is not None:
                pending.append((target, key))
                continue
            caller = section.removeprefix(".text.")
            if name not in wrappers and (name in SAFE_CALLS or (name, caller) in SAFE_BY_PATH):
                continue
            chain, step = [], key
            while step is not None:
                chain.append(f"{step[1]} ({pathlib.Path(step[0]).name})")
                step = came_from[step]
            what = name + (" (the harness's own wrapper, not the system's call)"
                           if name in wrappers else "")
            found.append((what, chain))
    return sorted(set((w, tuple(c)) for w, c in found))


def main_calls(argv):
    paths = [pathlib.Path(p) for a in argv for p in a.split(";") if p]
    unsafe = unsafe_calls(paths)
    for call, chain in unsafe:
        print(f"{call}: called after a fault by")
        for step in chain:
            print(f"    {step}")
    if unsafe:
        print(f"{len(unsafe)} call(s) after a fault that are not safe there", file=sys.stderr)
        return 1
    print(f"every call reached from {', '.join(ENTRY_POINTS)} is safe after a fault")
    return 0


def main(argv):
    if argv[:1] == ["--calls"]:
        return main_calls(argv[1:])
    root = pathlib.Path(__file__).resolve().parent.parent
    paths = [pathlib.Path(a) for a in argv] or sorted((root / "runtime").rglob("*.cc"))
    missing = [m for p in paths if not p.name.endswith("_test.cc") for m in check(p)]
    for m in missing:
        print(m)
    if missing:
        print(f"{len(missing)} function(s) without a context tag", file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
