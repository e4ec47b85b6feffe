"""`scanharness-corpus report`: the page of a real run, loaded from
file:// in Debian's headless Chromium (no console message, a screenshot,
the DOM holds the run's counts, verdicts, groups in order and hangs, and
names that would be markup stay text); the bounds that keep the page of a
huge run small; the throughput series."""
import html.parser
import json
import os
import shutil
import subprocess
import sys

import pytest

from scanharness_corpus import report, runs

from test_corpus_diff import REFERENCE, scan
from test_corpus_run import CHILD_ENV, ENGINE, HARNESS, RUNNER, install

CHROMIUM = shutil.which("chromium")
# Names that would be markup, or forge a line, if any text went unescaped.
HOSTILE = ['<script>document.title="owned"</script>', '"><img src=x onerror=alert(1)>',
           "line\r\nbreak & <b>bold</b>"]


class Page(html.parser.HTMLParser):
    """The elements of a dumped DOM that the checks read."""

    def __init__(self) -> None:
        super().__init__()
        self.counts: dict[str, int] = {}
        self.groups: list[tuple[str, int]] = []
        self.verdicts: dict[str, int] = {}
        self.tags: dict[str, int] = {}
        self.texts: list[str] = []
        self.loads: list[str | None] = []
        self.banner = ""
        self._take: str | None = None
        self._in_banner = False

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        self.tags[tag] = self.tags.get(tag, 0) + 1
        self.loads += [value for name, value in attrs if name in ("src", "href", "srcset")]
        if tag == "b" and "data-count" in attributes:
            self._take = attributes["data-count"]
        if tag == "section" and "data-group" in attributes:
            self.groups.append((attributes["id"].split("-")[0] + ":" + attributes["data-group"],
                                int(attributes["data-count"])))
        if tag == "tr" and "data-verdict" in attributes:
            self.verdicts[attributes["data-verdict"]] = int(attributes["data-count"])
        self._in_banner = attributes.get("id") == "banner"

    def handle_data(self, data):
        self.texts.append(data)
        if self._take is not None:
            self.counts[self._take] = int(data.replace(",", ""))
            self._take = None
        if self._in_banner:
            self.banner += data


def chromium(url, *args, cwd):
    """Headless Chromium on `url`; its standard output and its console
    messages (logged on standard error)."""
    assert CHROMIUM, "Debian's chromium is needed (tools/setup.sh installs it)"
    done = subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu",
                           "--user-data-dir=%s" % (cwd / "profile"), "--no-first-run",
                           "--enable-logging=stderr", "--v=0", *args, url],
                          capture_output=True, text=True, timeout=180, cwd=cwd)
    console = [line for line in done.stderr.splitlines() if ":CONSOLE" in line]
    return done, console


@pytest.fixture(scope="module")
def page(tmp_path_factory):
    if not (HARNESS and ENGINE and REFERENCE):
        pytest.skip("SCANHARNESS_TEST_HARNESS, _ENGINE and _REFERENCE_ENGINE name the builds")
    tmp = tmp_path_factory.mktemp("report")
    corpus = tmp / "corpus"
    samples = {"clean/a": "a", "clean/b": "b", "said/one": "TE:SAY Virus.One\n",
               "said/two": "TE:SAY Virus.One\n", "said/three": "TE:SAY Virus.Two\n",
               "crash/segv-1": "TE:FAULT segv\n", "crash/segv-2": "TE:FAULT segv\n",
               "crash/div": "TE:FAULT intdiv0\n", "slow/hang": "TE:HANG\n"}
    for name in HOSTILE:
        samples["odd/" + name.replace("/", "_")] = "TE:FAULT segv\n"
    for rel, content in samples.items():
        (corpus / rel).parent.mkdir(parents=True, exist_ok=True)
        (corpus / rel).write_text(content)
    old = scan(install(tmp, REFERENCE), corpus, tmp / "old")
    new = scan(install(tmp, ENGINE), corpus, tmp / "new")
    done = subprocess.run([sys.executable, str(RUNNER), "report", str(new), "--diff", str(old)],
                          capture_output=True, text=True, env=CHILD_ENV)
    assert done.returncode == 0, done.stderr
    target = new / "report.html"
    assert done.stdout.strip() == str(target)
    url = target.as_uri()
    dumped, console = chromium(url, "--dump-dom", cwd=tmp)
    assert dumped.returncode == 0, dumped.stderr
    shot = tmp / "report.png"
    taken, console_shot = chromium(url, "--hide-scrollbars", "--window-size=1200,1600",
                                   "--screenshot=%s" % shot, cwd=tmp)
    assert taken.returncode == 0, taken.stderr
    parsed = Page()
    parsed.feed(dumped.stdout)
    summary = json.loads((new / "summary.json").read_text())
    return {"page": parsed, "console": console + console_shot, "shot": shot,
            "summary": summary, "html": target.read_text(), "dom": dumped.stdout}


def test_page_loads_cleanly(page):
    # No console message at all: no script error, nothing refused by the
    # page's policy (it would load nothing from anywhere).
    assert page["console"] == []
    png = page["shot"].read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    assert int.from_bytes(png[16:20], "big") == 1200
    # Self-contained: no element of the page names a file or an address.
    assert page["page"].loads == []


def test_dom_holds_the_run(page):
    parsed, summary = page["page"], page["summary"]
    assert parsed.counts["files"] == summary["files"]
    assert parsed.counts["crashes"] == summary["crashes"]
    assert parsed.counts["groups"] == len(summary["groups"])
    assert parsed.counts["hangs"] == len(summary["hangs"])
    assert parsed.verdicts == summary["verdicts"]
    crash_groups = [(g, n) for g, n in parsed.groups if g.startswith("crash:")]
    # Largest first, as the summary orders them.
    assert crash_groups == [("crash:" + g["group"], g["count"]) for g in summary["groups"]]
    assert sum(n for g, n in parsed.groups if g.startswith("hang:")) == len(summary["hangs"])
    # The diff against the reference engine's run: the new groups, the
    # hang, the detections gained.
    assert parsed.counts["diff crash groups new"] == len(summary["groups"])
    assert parsed.counts["diff hangs new"] == 1
    assert parsed.counts["diff detections gained"] == 3


def test_names_stay_text(page):
    parsed = page["page"]
    # One script (the page's own) and no image: no name became markup.
    assert parsed.tags.get("script") == 1 and "img" not in parsed.tags
    text = "".join(parsed.texts)
    for name in HOSTILE:
        shown = name.replace("/", "_").replace("\r", "\\x0D").replace("\n", "\\x0A")
        assert shown in text
    assert "owned" not in page["dom"].split("<title>")[1].split("</title>")[0]


def synthetic(records):
    run = runs.Run(folder="synthetic")
    runs.read_lines(run, (json.dumps(r) for r in records))
    return run


def test_huge_runs_make_bounded_pages():
    groups, folders, verdicts = 3000, 2000, 500
    records = []
    for i in range(groups):
        for j in range(2):
            records.append({"path": "g%d/c%d" % (i, j), "outcome": "crash", "group": "%012x" % i,
                            "signature": "216 | f%d" % i, "reproducer": "x", "t": i})
    records += [{"path": "v%d/f%d" % (i % folders, i), "outcome": "verdict",
                 "verdict": "Virus.%d" % (i % verdicts)} for i in range(20000)]
    records += [{"path": "big/f%d" % i, "outcome": "crash", "group": "big",
                 "signature": "200 | big"} for i in range(500)]
    page = report.render(synthetic(records))
    assert len(page) < 3_000_000
    assert page.index('data-group="big"') < page.index('data-group="%012x"' % 0)
    assert "and 450 more" in page
    assert "more groups" in page and "other folders" in page and "other verdicts" in page


@pytest.mark.parametrize("marks, expected", [
    ([], []),
    ([(5.0, 10)], []),
    ([(5.0, 10), (5.0, 20)], []),
    # 100 files over 10 s, a mark a second: 10 files/s throughout.
    ([(float(t), 10) for t in range(11)], [10.0] * 10),
    # One harness run of 50 files in the first 5 s, then nothing.
    ([(0.0, 0), (5.0, 50), (10.0, 0)], [10.0] * 5 + [0.0] * 5),
    # A merged run: its marks come in path order, not in time order, and
    # two shards' runs at the same time add up.
    ([(10.0, 0), (5.0, 25), (0.0, 0), (5.0, 25)], [10.0] * 5 + [0.0] * 5),
])
def test_throughput(marks, expected):
    series = report.throughput(marks, points=10)
    assert [round(rate, 6) for _, rate in series] == expected


def test_unreadable_run(tmp_path):
    done = subprocess.run([sys.executable, str(RUNNER), "report", str(tmp_path)],
                          capture_output=True, text=True, env=CHILD_ENV)
    assert done.returncode == 3 and "results.jsonl" in done.stderr
    assert not os.path.exists(tmp_path / "report.html")


@pytest.mark.parametrize("name, copyable", [
    ("plain name", True),
    ("line\nbreak", False),
    ("bytes \udcff", False),
])
def test_reproducers_copy_only_as_written(name, copyable):
    # A copy of an escaped reproducer would run the harness on another
    # file: it gets no copy button.
    command = "ln -s '/srv/%s' \"$d/\"" % name
    page = report.render(synthetic([{"path": "x", "outcome": "crash", "group": "g",
                                     "signature": "216 | f", "reproducer": command}]))
    assert ("data-copy=" in page) == copyable
    assert ("&#x27;/srv/plain name&#x27;" in page) == copyable
