"""scanharness-corpus: the command line, the walk over the corpus, the
workers, progress, and the output folder."""
import argparse
import concurrent.futures
import json
import os
import shutil
import signal
import sys
import tempfile
import threading
import time

from . import core, diff, report, runner

RESULTS = "results.jsonl"
SUMMARY = "summary.json"
EXIT_OK, EXIT_FOUND, EXIT_USAGE, EXIT_ERROR, EXIT_STOPPED = 0, 1, 2, 3, 130


def walk(corpus, batch):
    """The units of work of the corpus: each folder's files in its listing
    order, folders larger than `batch` cut into batches. Each unit has a
    key that names it for sharding."""
    units = []
    root = os.fsencode(corpus)
    for folder, _, _ in os.walk(root):
        rel = os.path.relpath(folder, root)
        rel = b"" if rel == b"." else rel
        names = runner.listing(folder)
        pieces = core.batches(names, batch)
        for index, piece in enumerate(pieces):
            if piece:
                units.append({"folder": rel, "names": piece, "whole": len(pieces) == 1,
                              "key": rel + b"\0" + str(index).encode()})
    return units


class Progress:
    """Files done of the total, files per second, crashes and hangs so far,
    time left: a bar on a terminal, plain lines every few seconds
    elsewhere, nothing when quiet."""

    def __init__(self, total, quiet, stream=sys.stderr):
        self.total, self.quiet, self.stream = total, quiet, stream
        self.done = self.crashes = self.hangs = 0
        self.start = time.monotonic()
        self.last = 0.0
        self.terminal = stream.isatty()
        self.lock = threading.Lock()
        self.bar = None
        if self.terminal and not quiet:
            try:
                import tqdm  # Debian's python3-tqdm, where installed
                self.bar = tqdm.tqdm(total=total, file=stream, unit="file", smoothing=0.1)
            except ImportError:
                pass

    def add(self, records):
        with self.lock:
            for record in records:
                outcome = record["outcome"]
                if outcome in ("verdict", "crash", "hang"):
                    self.done += 1
                self.crashes += outcome == "crash"
                self.hangs += outcome == "hang"
            self.show()

    def show(self, final=False):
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
        rate = self.done / elapsed
        left = (self.total - self.done) / rate if rate > 0 else 0
        text = "%d/%d files, %.0f files/s, %d crashes, %d hangs, %s left" % (
            self.done, self.total, rate, self.crashes, self.hangs, clock(left))
        if self.terminal:
            width = 24
            filled = width * self.done // max(self.total, 1)
            self.stream.write("\r[%s%s] %s\033[K" % ("#" * filled, "." * (width - filled), text))
            if final:
                self.stream.write("\n")
        else:
            self.stream.write(text + "\n")
        self.stream.flush()


def clock(seconds):
    seconds = int(seconds)
    return "%d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60)


def find_program(name, given):
    if given:
        return os.path.abspath(given)
    here = os.path.dirname(os.path.abspath(sys.argv[0]))
    for candidate in (os.path.join(here, name), shutil.which(name)):
        if candidate and os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


def run(args):
    corpus = os.path.abspath(args.corpus)
    if not os.path.isdir(corpus):
        print("scanharness-corpus: %s is no folder" % args.corpus, file=sys.stderr)
        return EXIT_USAGE
    harness = find_program("scanharness", args.harness)
    if harness is None:
        print("scanharness-corpus: no scanharness found; name it with --harness", file=sys.stderr)
        return EXIT_USAGE
    reader = find_program("scanharness-symbolize", args.reader)
    shard = None
    try:
        if args.shard:
            shard = core.parse_shard(args.shard)
        else:
            shard = core.shard_from_environment(os.environ, args.shards)
    except ValueError as error:
        print("scanharness-corpus: %s" % error, file=sys.stderr)
        return EXIT_USAGE

    out = os.path.abspath(args.output)
    os.makedirs(out, exist_ok=True)
    results_path = os.path.join(out, RESULTS)
    done = {}
    if os.path.exists(results_path):
        if not args.resume:
            print("scanharness-corpus: %s holds a run already: --resume finishes it, or name "
                  "another output folder" % args.output, file=sys.stderr)
            return EXIT_USAGE
        with open(results_path, encoding="utf-8", errors="surrogateescape") as f:
            done = core.read_records(f)

    units = walk(corpus, args.batch)
    if shard is not None:
        units = [u for u in units if core.shard_of(u["key"], shard[1]) == shard[0]]
    total = sum(len(u["names"]) for u in units)
    for unit in units:
        left = [n for n in unit["names"] if runner.relative(unit["folder"], n) not in done]
        # A folder run in place scans all of it: a resumed one runs on links.
        unit["whole"] = unit["whole"] and len(left) == len(unit["names"])
        unit["names"] = left
    units = [u for u in units if u["names"]]

    stop = threading.Event()
    harness_runs = runner.Harness(harness, args.timeout, reader, stop)
    progress = Progress(total, args.quiet)
    progress.done = total - sum(len(u["names"]) for u in units)
    lock = threading.Lock()
    work_root = tempfile.mkdtemp(prefix="work-", dir=out)
    results = open(results_path, "a", encoding="utf-8", errors="surrogateescape")

    class Recorder:
        """Takes outcomes into the results file and the progress."""

        def __call__(self, outcome):
            self.many([outcome])

        def many(self, outcomes):
            if not outcomes:
                return
            text = "".join(record_line(o) for o in outcomes)
            with lock:
                results.write(text)
                results.flush()
                for outcome in outcomes:
                    done[outcome["path"]] = outcome
            progress.add(outcomes)

    record = Recorder()

    def on_signal(number, _frame):
        stop.set()
        harness_runs.stop_all()

    previous = {s: signal.signal(s, on_signal) for s in (signal.SIGINT, signal.SIGTERM)}
    failed = None
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            futures = [pool.submit(runner.scan_unit, harness_runs, corpus, unit, work_root,
                                   record, unit["whole"])
                       for unit in units]
            for future in concurrent.futures.as_completed(futures):
                try:
                    future.result()
                except runner.Stopped:
                    pass
                except Exception as error:  # a unit that could not be scanned at all
                    failed = failed or error
                    stop.set()
                    harness_runs.stop_all()
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)
        results.close()
        shutil.rmtree(work_root, ignore_errors=True)
    progress.show(final=True)

    summary = core.summarize(done.values())
    summary["harness starts"] = harness_runs.starts
    summary["complete"] = not stop.is_set() and failed is None
    if shard is not None:
        summary["shard"] = "%d/%d" % shard
    write_summary(out, summary)
    if failed is not None:
        print("scanharness-corpus: %s" % failed, file=sys.stderr)
        return EXIT_ERROR
    if stop.is_set():
        print("scanharness-corpus: stopped; --resume finishes the run", file=sys.stderr)
        return EXIT_STOPPED
    print_summary(summary, out)
    return EXIT_FOUND if summary["crashes"] or summary["hangs"] else EXIT_OK


VERDICT_LINE = '{"path": %s, "outcome": "verdict", "verdict": %s}\n'


def quote(text: str) -> str:
    """A JSON string of `text`, ASCII only, as json.dumps writes it."""
    return json.dumps(text, ensure_ascii=True)


def record_line(outcome):
    """One line of results.jsonl; the common verdict record formatted
    directly, as json.dumps would write it."""
    if outcome["outcome"] == "verdict" and len(outcome) == 3:
        return VERDICT_LINE % (quote(outcome["path"]), quote(outcome["verdict"]))
    return json.dumps(outcome, ensure_ascii=True) + "\n"


def write_summary(out, summary):
    path = os.path.join(out, SUMMARY)
    with open(path + ".new", "w", encoding="utf-8") as f:
        json.dump(summary, f, indent=2, ensure_ascii=True)
        f.write("\n")
    os.replace(path + ".new", path)


def print_summary(summary, out):
    print("%d files: %s" % (summary["files"], ", ".join(
        "%d %s" % (count, verdict) for verdict, count in summary["verdicts"].items()) or "none"))
    print("%d crashes in %d groups, %d hangs" % (summary["crashes"], len(summary["groups"]),
                                                 len(summary["hangs"])))
    for group in summary["groups"]:
        print("  %s  %d file(s)  %s" % (group["group"], group["count"], group["signature"]))
        print("    e.g. %s" % group["files"][0])
        print("    reproduce: %s" % group["reproducer"])
    for path in summary["hangs"]:
        print("  hang: %s" % path)
    print("results: %s, summary: %s" % (os.path.join(out, RESULTS), os.path.join(out, SUMMARY)))


def merge(args):
    records = {}
    for folder in args.shards:
        path = os.path.join(folder, RESULTS)
        try:
            with open(path, encoding="utf-8", errors="surrogateescape") as f:
                records.update(core.read_records(f))
        except OSError as error:
            print("scanharness-corpus: %s: %s" % (path, error.strerror), file=sys.stderr)
            return EXIT_USAGE
    out = os.path.abspath(args.output)
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, RESULTS), "w", encoding="utf-8", errors="surrogateescape") as f:
        for path in sorted(records):
            f.write(record_line(records[path]))
    summary = core.summarize(records.values())
    summary["merged"] = len(args.shards)
    write_summary(out, summary)
    print_summary(summary, out)
    return EXIT_FOUND if summary["crashes"] or summary["hangs"] else EXIT_OK


def main(argv=None):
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
    go.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1,
                    help="harness runs at once (default: the number of processors)")
    go.add_argument("--timeout", type=float, default=120.0,
                    help="seconds without a line before a file counts as a hang (default 120)")
    go.add_argument("--batch", type=int, default=5000,
                    help="files of a folder per harness run; larger folders are cut (default 5000)")
    go.add_argument("--shard", help="run only share I of N, as I/N")
    go.add_argument("--shards", type=int, help="N, where the batch system gives only I")
    go.add_argument("--resume", action="store_true", help="finish what an earlier run left")
    go.add_argument("--quiet", action="store_true", help="no progress")
    go.set_defaults(handler=run)
    join = commands.add_parser("merge", help="combine the outputs of shards")
    join.add_argument("output", help="the folder of the merged result")
    join.add_argument("shards", nargs="+", help="the shards' output folders")
    join.set_defaults(handler=merge)
    diff.add_parser(commands)
    report.add_parser(commands)
    args = parser.parse_args(argv)
    if getattr(args, "jobs", 1) < 1:
        parser.error("-j needs at least 1")
    return args.handler(args)
