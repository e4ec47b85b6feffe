#!/usr/bin/python3
"""The exit statuses of scanharness(1) are the README's: one table, two
renderings. The README's table of statuses, with the listing's error numbers
from its table of listing errors (all but 18, the end of a listing, which is
a normal end), must give the same numbers as the manual page's EXIT STATUS.

    exit_status_test.py README MANUAL_PAGE
"""
import re
import sys


def table_cells(text, header):
    """The cells of each row of the Markdown table under `header`."""
    for row in text[text.index(header):].splitlines()[2:]:
        if not row.startswith("|"):
            return
        yield row.split("|")[1:-1]


def readme_statuses(text):
    statuses = set()
    for cells in table_cells(text, "| status | meaning |"):
        first = cells[0]
        span = re.fullmatch(r"\s*(\d+) to (\d+)\s*", first)
        if span:
            statuses.add((int(span.group(1)), int(span.group(2))))
        elif "..." not in first:
            statuses.update(int(n) for n in re.findall(r"\d+", first))
    for cells in table_cells(text, "| condition | number |"):
        number = cells[1]
        reported = re.search(r"reported as (\d+)", number)
        value = int(reported.group(1)) if reported else int(re.match(r"\s*(\d+)", number).group(1))
        if value != 18:
            statuses.add(value)
    return statuses


def manual_statuses(text):
    section = text[text.index(".SH EXIT STATUS"):]
    section = section[:section.index("\n.SH ", 1)]
    statuses = set()
    lines = section.splitlines()
    for i, line in enumerate(lines):
        if line != ".TP" or i + 1 >= len(lines):
            continue
        tag = lines[i + 1]
        span = re.fullmatch(r'\.BR (\d+) " to " (\d+)', tag)
        if span:
            statuses.add((int(span.group(1)), int(span.group(2))))
        else:
            statuses.add(int(re.match(r"\.BR? (\d+)", tag).group(1)))
    return statuses


def main(readme, manual):
    wanted = readme_statuses(open(readme, encoding="utf-8").read())
    shown = manual_statuses(open(manual, encoding="utf-8").read())
    if wanted != shown:
        print("README only: %s" % sorted(wanted - shown, key=str))
        print("manual page only: %s" % sorted(shown - wanted, key=str))
        return 1
    print("%d statuses agree" % len(wanted))
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
