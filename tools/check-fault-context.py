#!/usr/bin/env python3
"""Finds functions without a context tag in the files that run after a fault.

A source file whose opening comment says "Fault context" holds code that may
run after a processor fault. Every function defined in it carries, in the
comment just above it, "Fault context" (it may run after a fault: only raw
system calls, static storage, no allocation, locks or exceptions) or "Normal
context" (it runs only before any fault). This prints each function that has
neither, as FILE:LINE: NAME, and exits with 1 when there is one.

Usage: check-fault-context.py [FILE ...]   (default: every .cc under runtime/)
"""
import pathlib
import re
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


def main(argv):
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
