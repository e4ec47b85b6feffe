"""`scanharness-corpus report`: one self-contained HTML page of a run (no
network, no other file: inline style, script and SVG) with the engine's
banner, verdict counts, crash groups largest first, hangs, outcomes by
folder, throughput over the run, and what changed since an earlier run.

Everything taken from the run (names, verdicts, signatures, frames,
reproducers) is outside input: every text is escaped for HTML, bytes that
are no UTF-8 and control characters are shown as \\xNN, and the page's
policy forbids loading anything. A run of a million records makes a page
of bounded size: counts are aggregated and lists are cut with a count of
the rest."""
import datetime
import html
import os
import sys
from dataclasses import dataclass
from typing import Any, Iterable, TextIO

from . import diff
from .runs import DEFAULT_CLEAN, Group, Run, RunError, is_clean, ordered, read_run

# Bounds that keep a page of any run small enough to open at once.
GROUPS_IN_FULL = 100
GROUPS_LISTED = 1000
FOLDERS_LISTED = 200
VERDICTS_LISTED = 100
DIFF_LISTED = 50
PLOT_POINTS = 120

STYLE = """
body{font:14px/1.4 system-ui,sans-serif;margin:0;color:#1d2330;background:#f6f7f9}
header{background:#1d2330;color:#fff;padding:16px 24px}
header h1{margin:0;font-size:20px}
header p{margin:4px 0 0;color:#c9cfdb}
main{padding:8px 24px 32px;max-width:1200px}
h2{font-size:17px;margin:24px 0 8px}
.cards{display:flex;flex-wrap:wrap;gap:12px}
.card{background:#fff;border-radius:6px;padding:10px 16px;min-width:110px;
box-shadow:0 1px 2px rgba(0,0,0,.12)}
.card b{display:block;font-size:22px}
.card.bad b{color:#b3261e}.card.warn b{color:#a05a00}.card.good b{color:#1b7f3b}
table{border-collapse:collapse;background:#fff;box-shadow:0 1px 2px rgba(0,0,0,.12)}
th,td{text-align:left;padding:4px 10px;border-bottom:1px solid #e4e7ec;vertical-align:top}
td.n,th.n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
.group{background:#fff;border-radius:6px;padding:10px 16px;margin:10px 0;
box-shadow:0 1px 2px rgba(0,0,0,.12)}
.group h3{margin:0 0 6px;font-size:15px}
.sig{font-family:ui-monospace,monospace;word-break:break-all}
pre{background:#f0f2f5;padding:8px;overflow-x:auto;margin:6px 0;white-space:pre-wrap;
word-break:break-all}
code{font-family:ui-monospace,monospace}
button{font:inherit;font-size:12px;cursor:pointer}
.more{color:#5b6474;font-style:italic}
.regressed{color:#b3261e;font-weight:bold}
svg text{font:11px system-ui,sans-serif;fill:#5b6474}
"""

SCRIPT = """
document.addEventListener('click', function (event) {
  var button = event.target.closest('button[data-copy]');
  if (!button) return;
  var text = document.getElementById(button.getAttribute('data-copy')).textContent;
  var done = function () { button.textContent = 'Copied'; };
  var select = function () {
    var range = document.createRange();
    range.selectNodeContents(document.getElementById(button.getAttribute('data-copy')));
    var selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    button.textContent = 'Selected: press Ctrl+C';
  };
  if (navigator.clipboard && window.isSecureContext) {
    navigator.clipboard.writeText(text).then(done, select);
  } else {
    select();
  }
});
"""

POLICY = ("default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
          "img-src data:")


def shown(value: Any) -> str:
    """Outside text as safe HTML: bytes that are no UTF-8 (kept as
    surrogates) and control characters as \\xNN, then HTML-escaped."""
    text = str(value)
    text = text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    if not text.isprintable():
        text = "".join(c if c.isprintable() else "\\x%02X" % ord(c)
                       if ord(c) < 0x100 else "\\u%04X" % ord(c) for c in text)
    return html.escape(text, quote=True)


def number(value: int) -> str:
    return "{:,}".format(value)


@dataclass
class Counts:
    files: int = 0
    clean: int = 0
    detected: int = 0
    crashes: int = 0
    hangs: int = 0
    other: int = 0

    def add(self, outcome: str, value: str, clean: tuple[str, ...]) -> None:
        self.files += 1
        if outcome == "verdict":
            if is_clean(value, clean):
                self.clean += 1
            else:
                self.detected += 1
        elif outcome == "crash":
            self.crashes += 1
        elif outcome == "hang":
            self.hangs += 1
        else:
            self.other += 1

    def problems(self) -> int:
        return self.crashes + self.hangs


def tally(run: Run, clean: tuple[str, ...]) -> tuple[Counts, dict[str, int], dict[str, Counts]]:
    """The run's counts, its verdicts' counts, and counts by folder."""
    total = Counts()
    verdicts: dict[str, int] = {}
    folders: dict[str, Counts] = {}
    for path, (outcome, value) in run.outcomes.items():
        total.add(outcome, value, clean)
        if outcome == "verdict":
            verdicts[value] = verdicts.get(value, 0) + 1
        cut = path.rfind("/")
        folder = path[:cut] if cut >= 0 else "."
        counts = folders.get(folder)
        if counts is None:
            counts = folders[folder] = Counts()
        counts.add(outcome, value, clean)
    return total, verdicts, folders


def throughput(marks: list[tuple[float, int]], points: int = PLOT_POINTS
               ) -> list[tuple[float, float]]:
    """Files per second over the run, as (seconds since the first mark,
    rate) at up to `points` evenly spaced times. Each mark is (time,
    records that it closes); between two marks in time the records are
    taken to have come at an even pace (a mark ends each harness run). The
    records of the earliest mark came before the plot starts."""
    if len(marks) < 2:
        return []
    marks = sorted(marks)
    start, end = marks[0][0], marks[-1][0]
    if end <= start:
        return []
    times: list[float] = []
    counts: list[float] = []
    total = 0.0
    for when, count in marks:
        total += count
        if times and when == times[-1]:
            counts[-1] = total
        else:
            times.append(when)
            counts.append(total)
    step = (end - start) / points
    result = []
    index = 0
    previous = float(counts[0])
    for slot in range(1, points + 1):
        limit = start + slot * step
        while index + 1 < len(times) - 1 and times[index + 1] < limit:
            index += 1
        low, high = times[index], times[index + 1]
        share = min(1.0, max(0.0, (limit - low) / (high - low)))
        level = counts[index] + share * (counts[index + 1] - counts[index])
        result.append((limit - start, (level - previous) / step))
        previous = level
    return result


def plot(series: list[tuple[float, float]]) -> str:
    """An inline SVG line plot of files per second over the run."""
    if not series:
        return "<p class=more>No time marks in this run's records: no plot.</p>"
    width, height, left, bottom, top, right = 900, 240, 64, 28, 10, 40
    span = series[-1][0] or 1.0
    peak = max(rate for _, rate in series) or 1.0
    inner_w, inner_h = width - left - right, height - bottom - top

    def x(seconds: float) -> float:
        return left + inner_w * seconds / span

    def y(rate: float) -> float:
        return top + inner_h * (1 - rate / peak)

    points = ["%.1f,%.1f" % (x(0), y(series[0][1]))]
    points += ["%.1f,%.1f" % (x(t), y(r)) for t, r in series]
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
             'viewBox="0 0 %d %d" role="img" aria-label="files per second over the run" '
             'id="throughput">' % (width, height, width, height)]
    for fraction in (0, 0.5, 1):
        level = y(peak * fraction)
        parts.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#e4e7ec"/>'
                     % (left, width - right, level, level))
        parts.append('<text x="%d" y="%.1f" text-anchor="end">%s/s</text>'
                     % (left - 6, level + 4, number(round(peak * fraction))))
    for fraction in (0, 0.25, 0.5, 0.75, 1):
        parts.append('<text x="%.1f" y="%d" text-anchor="middle">%s</text>'
                     % (x(span * fraction), height - 8, clock(span * fraction)))
    parts.append('<polyline fill="none" stroke="#2f6fde" stroke-width="1.5" points="%s"/>'
                 % " ".join(points))
    parts.append("</svg>")
    return "".join(parts)


def clock(seconds: float) -> str:
    seconds = int(round(seconds))
    return "%d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60)


def frame_rows(frames: list[dict[str, Any]]) -> str:
    rows = []
    for index, frame in enumerate(frames[:32]):
        where = frame.get("function") or (
            "%s+0x%x" % (frame["module"], frame["offset"])
            if frame.get("module") and isinstance(frame.get("offset"), int) else "")
        line = frame.get("line") or frame.get("source") or ""
        rows.append("<tr><td class=n>#%d</td><td><code>%s</code></td><td><code>%s</code></td>"
                    "<td>%s</td></tr>" % (index, shown(frame.get("address", "")), shown(where),
                                          shown(line)))
    if not rows:
        return "<p class=more>No frames.</p>"
    more = "" if len(frames) <= 32 else \
        "<tr><td colspan=4 class=more>%d more frames</td></tr>" % (len(frames) - 32)
    return ("<table class=frames><tr><th class=n></th><th>address</th><th>where</th>"
            "<th>line</th></tr>%s%s</table>" % ("".join(rows), more))


def file_list(group: Group) -> str:
    items = "".join("<li><code>%s</code></li>" % shown(path) for path in group.files)
    rest = group.count - len(group.files)
    more = "<li class=more>and %s more</li>" % number(rest) if rest > 0 else ""
    return "<ul class=files>%s%s</ul>" % (items, more)


def group_section(group: Group, kind: str, serial: int) -> str:
    ident = "%s-%d" % (kind, serial)
    reproducer = ""
    if group.reproducer and group.reproducer.isprintable():
        reproducer = ('<p>Reproducer <button type=button data-copy="%s-cmd">Copy</button></p>'
                      '<pre id="%s-cmd">%s</pre>' % (ident, ident, shown(group.reproducer)))
    elif group.reproducer:
        # A copy of the escaped form would name another file: no button.
        reproducer = ("<p>Reproducer (the name holds control characters or bytes that are "
                      "no UTF-8, shown as \\xNN: run it from summary.json)</p><pre>%s</pre>"
                      % shown(group.reproducer))
    return ('<section class=group id="%s" data-group="%s" data-count="%d">'
            '<h3><code>%s</code> &middot; %s file%s</h3>'
            '<p class=sig>%s</p>%s%s%s</section>'
            % (ident, shown(group.group), group.count, shown(group.group or "-"),
               number(group.count), "" if group.count == 1 else "s", shown(group.signature),
               frame_rows(group.frames), file_list(group), reproducer))


def groups_part(groups: list[Group], kind: str) -> list[str]:
    parts = [group_section(g, kind, i) for i, g in enumerate(groups[:GROUPS_IN_FULL])]
    rest = groups[GROUPS_IN_FULL:GROUPS_LISTED]
    if rest:
        parts.append("<table><tr><th>group</th><th class=n>files</th><th>signature</th>"
                     "<th>example</th></tr>")
        parts += ['<tr data-group="%s" data-count="%d"><td><code>%s</code></td>'
                  '<td class=n>%s</td><td class=sig>%s</td><td><code>%s</code></td></tr>'
                  % (shown(g.group), g.count, shown(g.group), number(g.count),
                     shown(g.signature), shown(g.files[0] if g.files else ""))
                  for g in rest]
        parts.append("</table>")
    if len(groups) > GROUPS_LISTED:
        parts.append("<p class=more>and %s more groups (%s files)</p>" % (
            number(len(groups) - GROUPS_LISTED),
            number(sum(g.count for g in groups[GROUPS_LISTED:]))))
    return parts


def card(label: str, value: int, key: str, tone: str = "") -> str:
    return ('<div class="card %s"><b data-count="%s">%s</b>%s</div>'
            % (tone, key, number(value), html.escape(label)))


def diff_part(result: diff.Diff) -> list[str]:
    verdict = ("<span class=regressed>regressed</span>" if result.regressed()
               else "changed, nothing regressed" if result.changed() else "no change")
    parts = ['<h2 id="diff">Since the earlier run</h2>',
             "<p>Against <code>%s</code>: %s.</p>" % (shown(result.old), verdict)]
    data = result.as_json()
    sections = [("crash groups new", "bad"), ("hangs new", "bad"), ("detections lost", "bad"),
                ("crash groups gone", "good"), ("crash groups resized", ""),
                ("hangs gone", "good"), ("detections gained", ""), ("verdicts changed", ""),
                ("outcomes changed", ""), ("samples added", ""), ("samples removed", ""),
                ("samples renamed", "")]
    parts.append('<div class=cards>%s</div>' % "".join(
        card(name, len(data[name]), "diff " + name, tone if data[name] else "")
        for name, tone in sections))
    for name, _ in sections:
        items = data[name]
        if not items:
            continue
        rows = []
        for item in items[:DIFF_LISTED]:
            if isinstance(item, str):
                rows.append("<tr><td><code>%s</code></td></tr>" % shown(item))
            elif "group" in item:
                rows.append("<tr><td><code>%s</code></td><td class=n>%d &rarr; %d</td>"
                            "<td class=sig>%s</td><td><code>%s</code></td></tr>"
                            % (shown(item["group"]), item["old"], item["new"],
                               shown(item["signature"]), shown(item["example"])))
            elif "old" in item:
                rows.append("<tr><td><code>%s</code></td><td>%s</td><td>&rarr;</td>"
                            "<td>%s</td></tr>" % (shown(item["path"]), shown(item["old"]),
                                                  shown(item["new"])))
            else:
                rows.append("<tr><td><code>%s</code></td><td>&rarr;</td><td><code>%s</code>"
                            "</td></tr>" % (shown(item["old path"]), shown(item["path"])))
        more = "" if len(items) <= DIFF_LISTED else \
            "<tr><td class=more colspan=4>and %s more</td></tr>" % number(
                len(items) - DIFF_LISTED)
        parts.append("<h3>%s</h3><table data-diff=\"%s\">%s%s</table>"
                     % (html.escape(name.capitalize()), html.escape(name), "".join(rows), more))
    return parts


def render(run: Run, clean: Iterable[str] = DEFAULT_CLEAN,
           changes: diff.Diff | None = None) -> str:
    clean = tuple(clean)
    total, verdicts, folders = tally(run, clean)
    summary = run.summary
    banner = run.banner()
    title = "scanharness corpus run: %s" % os.path.basename(os.path.abspath(run.folder))
    facts = []
    if banner is not None:
        facts.append("Engine: <span id=banner>%s</span>" % shown(banner))
    else:
        facts.append("Engine: <span id=banner class=more>not recorded</span>")
    if "complete" in summary:
        facts.append("complete" if summary["complete"] is True else "<b>incomplete</b>")
    if isinstance(summary.get("harness starts"), int):
        facts.append("%s harness starts" % number(summary["harness starts"]))
    if isinstance(summary.get("shard"), str):
        facts.append("shard %s" % shown(summary["shard"]))
    if isinstance(summary.get("merged"), int):
        facts.append("%d shards merged" % summary["merged"])
    out = ['<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">',
           '<meta http-equiv="Content-Security-Policy" content="%s">' % POLICY,
           '<meta name="viewport" content="width=device-width,initial-scale=1">',
           "<title>%s</title><style>%s</style></head><body>" % (shown(title), STYLE),
           "<header><h1>%s</h1><p>%s</p><p>Made %s from <code>%s</code></p></header><main>"
           % (shown(title), " &middot; ".join(facts),
              datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
              shown(os.path.abspath(run.folder)))]
    out.append('<h2 id="counts">Outcomes</h2><div class=cards>')
    out.append(card("files", total.files, "files"))
    out.append(card("clean", total.clean, "clean", "good"))
    out.append(card("detected", total.detected, "detected", "warn" if total.detected else ""))
    out.append(card("crashes", total.crashes, "crashes", "bad" if total.crashes else ""))
    out.append(card("crash groups", len(run.crash_groups), "groups",
                    "bad" if run.crash_groups else ""))
    out.append(card("hangs", total.hangs, "hangs", "bad" if total.hangs else ""))
    if total.other:
        out.append(card("other outcomes", total.other, "other"))
    out.append("</div>")
    if run.skipped:
        out.append("<p class=more>%s line(s) of the results that are no record were skipped."
                   "</p>" % number(run.skipped))

    out.append('<h2 id="verdicts">Verdicts</h2><table><tr><th>verdict</th>'
               '<th class=n>files</th></tr>')
    ranked = sorted(verdicts.items(), key=lambda item: (-item[1], item[0]))
    out += ['<tr data-verdict="%s" data-count="%d"><td>%s</td><td class=n>%s</td></tr>'
            % (shown(v), n, shown(v), number(n)) for v, n in ranked[:VERDICTS_LISTED]]
    if len(ranked) > VERDICTS_LISTED:
        out.append("<tr><td class=more>%s other verdicts</td><td class=n>%s</td></tr>" % (
            number(len(ranked) - VERDICTS_LISTED),
            number(sum(n for _, n in ranked[VERDICTS_LISTED:]))))
    out.append("</table>")

    if changes is not None:
        out += diff_part(changes)

    out.append('<h2 id="crashes">Crash groups</h2>')
    crash_groups = ordered(run.crash_groups)
    out += groups_part(crash_groups, "crash") or ["<p>No crashes.</p>"]
    out.append('<h2 id="hangs">Hangs</h2>')
    out += groups_part(ordered(run.hang_groups), "hang") or ["<p>No hangs.</p>"]
    if run.ends:
        out.append("<h3>Runs that ended badly after their last line</h3><ul>")
        out += ["<li><code>%s</code>: %s</li>" % (shown(e["folder"]), shown(e["ending"]))
                for e in run.ends[:DIFF_LISTED]]
        out.append("</ul>")

    out.append('<h2 id="folders">Outcomes by folder</h2><table><tr><th>folder</th>'
               '<th class=n>files</th><th class=n>clean</th><th class=n>detected</th>'
               '<th class=n>crashes</th><th class=n>hangs</th></tr>')
    busy = sorted(folders.items(),
                  key=lambda item: (-item[1].problems(), -item[1].detected, -item[1].files,
                                    item[0]))
    for folder, counts in busy[:FOLDERS_LISTED]:
        out.append('<tr data-folder="%s"><td><code>%s</code></td><td class=n>%s</td>'
                   '<td class=n>%s</td><td class=n>%s</td><td class=n>%s</td>'
                   '<td class=n>%s</td></tr>'
                   % (shown(folder), shown(folder), number(counts.files), number(counts.clean),
                      number(counts.detected), number(counts.crashes), number(counts.hangs)))
    if len(busy) > FOLDERS_LISTED:
        out.append("<tr><td class=more>%s other folders, none with more crashes or hangs"
                   "</td><td class=n>%s</td></tr>" % (
                       number(len(busy) - FOLDERS_LISTED),
                       number(sum(c.files for _, c in busy[FOLDERS_LISTED:]))))
    out.append("</table>")

    out.append('<h2 id="rate">Throughput</h2>')
    out.append(plot(throughput(run.marks)))
    out.append("</main><script>%s</script></body></html>\n" % SCRIPT)
    return "".join(out)


def write(page: str, path: str) -> None:
    """Writes the page whole or not at all."""
    with open(path + ".new", "w", encoding="utf-8") as f:
        f.write(page)
    os.replace(path + ".new", path)


def main(args: Any, err: TextIO = sys.stderr) -> int:
    """`scanharness-corpus report OUTPUT`; 0 when written, 3 when a run
    could not be read or the page not written."""
    clean = tuple(args.clean) if args.clean else DEFAULT_CLEAN
    try:
        run = read_run(args.output)
        changes = None
        if args.diff:
            changes = diff.compare(read_run(args.diff), run, clean)
    except RunError as error:
        print("scanharness-corpus: %s" % error, file=err)
        return diff.UNREADABLE
    target = args.file or os.path.join(args.output, "report.html")
    try:
        write(render(run, clean, changes), target)
    except OSError as error:
        print("scanharness-corpus: %s: %s" % (target, error.strerror), file=err)
        return diff.UNREADABLE
    print(target)
    return 0


def add_parser(commands: Any) -> None:
    """The `report` subcommand on the program's command line."""
    parser = commands.add_parser(
        "report", help="an HTML page of a run",
        description="Writes one self-contained HTML page of a run's output folder.")
    parser.add_argument("output", help="the run's output folder")
    parser.add_argument("-o", "--file", help="where to write the page (default: "
                                             "OUTPUT/report.html)")
    parser.add_argument("--diff", metavar="OLD",
                        help="an earlier run's output folder: what changed since")
    parser.add_argument("--clean", action="append", metavar="VERDICT",
                        help="a verdict that means nothing was found (repeatable; default OK)")
    parser.set_defaults(handler=main)
