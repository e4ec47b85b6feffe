// Engines built on language run-times (engines/runtimes/: Go, Rust, Python,
// OpenMP, GLib) under the real harness, misbehaving as real engines on those
// run-times do: faults their run-time recovers from, faults it cannot, its
// own fatal ends, its threads, and its expectations of the floating-point
// control. Each row runs in both modes, watched from outside and trapped
// inside the process.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "harness_fixture.h"

namespace e2e {
namespace {

enum class Engine { kGo, kRustUnwind, kRustAbort, kPython, kOpenMP, kGLib };

struct EngineBuild {
  const char* folder;   // its folder beside the others in the suite's root
  const char* library;  // the built library, or "missing: <why>"
  const char* version;  // its version text
};

const EngineBuild& buildOf(Engine engine) {
  static const EngineBuild kBuilds[] = {
      {"go", SCANHARNESS_E2E_GO_ENGINE, "Go engine 1.0"},
      {"rust-unwind", SCANHARNESS_E2E_RUST_UNWIND_ENGINE, "Rust engine 1.0 (panic=unwind)"},
      {"rust-abort", SCANHARNESS_E2E_RUST_ABORT_ENGINE, "Rust engine 1.0 (panic=abort)"},
      {"python", SCANHARNESS_E2E_PYTHON_ENGINE, "Python engine 1.0"},
      {"openmp", SCANHARNESS_E2E_OPENMP_ENGINE, "OpenMP engine 1.0"},
      {"glib", SCANHARNESS_E2E_GLIB_ENGINE, "GLib engine 1.0"},
  };
  return kBuilds[static_cast<int>(engine)];
}

struct Outcome {
  enum Kind { kVerdict, kReport, kSignal } kind;
  int number = 0;       // the run-time error, or the signal
  std::string verdict;  // the faulting file's verdict, when the run goes on
};
Outcome goesOn(std::string verdict) { return {Outcome::kVerdict, 0, std::move(verdict)}; }
Outcome report(int code) { return {Outcome::kReport, code, ""}; }
Outcome death(int signal) { return {Outcome::kSignal, signal, ""}; }

struct RuntimeCase {
  const char* name;
  Engine engine;
  const char* command;  // the first line of the faulting file
  std::vector<std::string> environment;
  Outcome watched;
  Outcome inside;
  // Watched, the Go rows' other end: where Go's handler returned into its
  // run-time before the run-time aborted, the abort is no longer the end of
  // the handled fault (its signal frame is gone), and the process ends by
  // it, after its record.
  std::optional<Outcome> watchedOtherwise = std::nullopt;
  // Trapped inside, the Go rows' other end: where Go's run-time thread
  // installed its handlers after the trap (a race at start), they take the
  // fault first.
  std::optional<Outcome> insideWithGoHandlers = std::nullopt;
  // In both modes, the end where the run-time did its work on a thread of
  // its own that it made while the library loaded, before the harness's
  // start-up (such a thread keeps the system's defaults).
  std::optional<Outcome> onAnEarlierThread = std::nullopt;
};

const std::vector<RuntimeCase>& cases() {
  static const std::vector<RuntimeCase> kCases = {
      // Go (-buildmode=c-shared). Its run-time installs its handlers of the
      // fault signals as the library loads and turns a fault in Go code into
      // a panic that recover() takes. Trapped inside, the harness's trap
      // replaces those handlers at start (the README's losses), so the
      // recovered fault is a report; but Go installs them from a thread of
      // its own, and where that thread comes after the trap, Go takes the
      // fault and the run goes on.
      //
      // Where Go's handler cannot make a fault a panic, it returns into the
      // run-time (the fault becomes a call of its panic routine), which
      // prints the fault and aborts the process. The watcher takes that
      // abort for the end of the handled fault while the fault's signal
      // frame lies above the aborting stack pointer; once the handler has
      // returned, it need not: the abort then ends the process, after its
      // record. Both are the end of the fault; the rows accept either.
      {"go_recovered_nil_dereference",
       Engine::kGo,
       "TE:RECOVER",
       {},
       goesOn("recovered: runtime error: invalid memory address or nil pointer dereference"),
       report(216),
       std::nullopt,
       goesOn("recovered: runtime error: invalid memory address or nil pointer dereference")},
      // The garbage collector runs during the scans: with the masked
      // defaults loaded around each call (as engines/runtimes/go/exports.c
      // does) nothing faults.
      {"go_garbage_collector",
       Engine::kGo,
       "TE:ALLOCATE",
       {},
       goesOn("allocated 256 MiB, collected"),
       goesOn("allocated 256 MiB, collected")},
      // Without them the collector's pacing faults with an invalid
      // operation (a conversion beyond uint64, runtime.gcPaceScavenger) on a
      // thread that runs with the harness's control words. Go's handler
      // takes the fault and its run-time then aborts the process: the fault
      // taken is the report. Where the pacing runs on one of Go's threads
      // made while its library loaded, nothing faults (2 runs of 100 with
      // the machine busy).
      {"go_garbage_collector_unmasked",
       Engine::kGo,
       "TE:ALLOCATE",
       {"TAVI_GO_FPU=keep"},
       report(207),
       report(207),
       death(SIGABRT),
       death(SIGABRT),
       goesOn("allocated 256 MiB, collected")},
      // A store to address 16 in C code that Go called through cgo: the
      // fault is the report. Go's handler forwards a fault outside Go code
      // to the handler it found, the trap's where Go came after it.
      {"go_cgo_fault", Engine::kGo, "TE:CGO-FAULT", {}, report(216), report(216), death(SIGABRT)},
      // An unrecovered panic: a library's Go run-time prints the panic and
      // aborts (SIGABRT), where a Go program would exit with status 2.
      {"go_unrecovered_panic", Engine::kGo, "TE:PANIC", {}, death(SIGABRT), death(SIGABRT)},

      // Rust (cdylib, Debian's rustc). A thread of the engine's own
      // overflows its stack. Rust's standard library installs its
      // stack-overflow handler only where a Rust program starts, never in a
      // cdylib: the overflow arrives unhandled, 202 in both modes.
      {"rust_thread_stack_overflow",
       Engine::kRustUnwind,
       "TE:THREAD-OVERFLOW",
       {},
       report(202),
       report(202)},
      // A panic with panic=abort ends the process by SIGABRT.
      {"rust_panic_abort", Engine::kRustAbort, "TE:PANIC", {}, death(SIGABRT), death(SIGABRT)},
      // A panic caught with catch_unwind inside the engine.
      {"rust_catch_unwind",
       Engine::kRustUnwind,
       "TE:CATCH",
       {},
       goesOn("caught: index out of bounds: the len is 0 but the index is 3"),
       goesOn("caught: index out of bounds: the len is 0 but the index is 3")},

      // Python (libpython3 embedded). A store to address 16 from the
      // engine's C code: Python's faulthandler, enabled from the
      // environment, prints its traceback, puts the previous handler back
      // and raises the signal again. Watched, the fault it took is the
      // report; trapped inside, the raised signal is no fault to the trap
      // and the process dies by it (a crash logger, the README's losses).
      {"python_fault_with_faulthandler",
       Engine::kPython,
       "TE:C-FAULT",
       {"PYTHONFAULTHANDLER=1"},
       report(216),
       death(SIGSEGV)},
      {"python_fault", Engine::kPython, "TE:C-FAULT", {}, report(216), report(216)},
      {"python_caught_exception",
       Engine::kPython,
       "TE:EXCEPTION",
       {"PYTHONFAULTHANDLER=1"},
       goesOn("caught ValueError: invalid literal for int() with base 10: 'not a number'"),
       goesOn("caught ValueError: invalid literal for int() with base 10: 'not a number'")},
      // Python's floats overflow to inf and give nan without a fault, with
      // the masked defaults loaded around each call.
      {"python_float_overflow",
       Engine::kPython,
       "TE:FLOAT",
       {},
       goesOn("inf nan"),
       goesOn("inf nan")},

      // OpenMP (libgomp). A parallel region of two threads: the worker that
      // libgomp started faults, or overflows its stack.
      {"openmp_worker_fault", Engine::kOpenMP, "TE:WORKER-FAULT", {}, report(216), report(216)},
      {"openmp_worker_stack_overflow",
       Engine::kOpenMP,
       "TE:WORKER-OVERFLOW",
       {},
       report(202),
       report(202)},
      {"openmp_region",
       Engine::kOpenMP,
       "TE:THREADS",
       {},
       goesOn("2 threads"),
       goesOn("2 threads")},

      // GLib. A GThreadPool's worker faults.
      {"glib_pool_worker_fault", Engine::kGLib, "TE:POOL-FAULT", {}, report(216), report(216)},
      // g_error(): GLib 2.74 logs the message and, on Linux, stops at a
      // breakpoint (int3, for a debugger it assumes), which ends the
      // process by SIGTRAP, not SIGABRT. The pool's worker is still there.
      {"glib_g_error", Engine::kGLib, "TE:G-ERROR", {}, death(SIGTRAP), death(SIGTRAP)},
  };
  return kCases;
}

std::string signalName(int signal) { return std::string("SIG") + sigabbrev_np(signal); }

class RuntimeEngine : public HarnessTest,
                      public ::testing::WithParamInterface<std::tuple<RuntimeCase, FaultMode>> {
 protected:
  void SetUp() override {
    HarnessTest::SetUp();
    if (target().windows) GTEST_SKIP() << "the engines on language run-times are Linux libraries";
    const EngineBuild& build = buildOf(std::get<0>(GetParam()).engine);
    const std::string library = build.library;
    if (library.rfind("missing: ", 0) == 0) {
      GTEST_SKIP() << "the " << build.folder << " engine was not built, since at configure time "
                   << library.substr(9) << " (bash tools/setup.sh installs its tool chain)";
    }
    // The harness with the engine beside it, in a folder of the engine's.
    folder = root / (std::string("runtime-") + build.folder);
    harness = folder / fs::path(target().harness).filename();
    engine = folder / "libtavi_kor.so";
    if (!fs::exists(engine)) {
      fs::create_directories(folder);
      fs::copy_file(target().harness, harness, fs::copy_options::overwrite_existing);
      fs::copy_file(library, engine, fs::copy_options::overwrite_existing);
    }
  }

  fs::path folder;
  fs::path harness;
  fs::path engine;
};

TEST_P(RuntimeEngine, EndsAsItShould) {
  const RuntimeCase& c = std::get<0>(GetParam());
  const FaultMode mode = std::get<1>(GetParam());
  const bool watched = mode == FaultMode::kWatched;
  const std::string version = buildOf(c.engine).version;
  file("before-1");
  file("before-2");
  file("faulting", std::string(c.command) + "\n");
  file("after-1");
  file("after-2");
  RunOptions options;
  options.argv = command(harness.string());
  options.directory = scanDir.string();
  options.environment = c.environment;
  options.refusePtrace = !watched;
  RunResult result = runProcess(options);

  Outcome expected = watched ? c.watched : c.inside;
  const std::optional<Outcome>& otherwise = watched ? c.watchedOtherwise : c.insideWithGoHandlers;
  for (const std::optional<Outcome>* alternative : {&otherwise, &c.onAnEarlierThread}) {
    if (!*alternative) continue;
    const Outcome& other = **alternative;
    const bool endsSo = other.kind == Outcome::kSignal
                            ? !result.exited && result.signal == other.number
                            : result.exited && result.exitStatus == other.number;
    if (endsSo) expected = other;
  }

  // Trapped inside, standard error begins with the line that says so; what
  // follows is the engine's own text (its run-time's messages), then the
  // harness's crash record (watched) and module map.
  std::string err = result.err;
  if (!watched) {
    ASSERT_EQ(err.rfind("scanharness: faults are trapped inside the process", 0), 0u) << err;
    err.erase(0, err.find("\r\n") + 2);
  }

  if (expected.kind == Outcome::kVerdict) {
    ASSERT_TRUE(result.exited && result.exitStatus == 0) << result.describe();
    EXPECT_EQ(result.out, expectedScan({{"faulting", expected.verdict}}, version));
    EXPECT_EQ(err, "") << "nothing of the harness's, nor of the engine's";
    return;
  }

  // The lines of the files before the faulting one, exactly; nothing of
  // its own line.
  std::vector<std::pair<std::string, std::string>> before;
  for (const std::string& name : scannedNames(scanDir)) {
    if (name == "faulting") break;
    before.emplace_back(name, "OK");
  }
  const std::string head = expectedOutput(version, before);
  ASSERT_EQ(result.out.substr(0, head.size()), head) << result.describe();
  const std::string tail = result.out.substr(head.size());

  if (expected.kind == Outcome::kSignal) {
    EXPECT_FALSE(result.exited) << result.describe();
    EXPECT_EQ(result.signal, expected.number) << result.describe();
    EXPECT_EQ(tail, "") << "no report for an end by a signal";
    const std::size_t record = err.find("Crash:\r\n");
    if (!watched) {
      EXPECT_EQ(record, std::string::npos) << "no crash record inside:\n" << err;
      EXPECT_EQ(err.find("Modules:\r\n"), std::string::npos) << "no module map:\n" << err;
      return;
    }
    ASSERT_NE(record, std::string::npos) << "a crash record:\n" << err;
    StandardError parsed;
    ASSERT_TRUE(parseStandardError(err.substr(record), &parsed));
    EXPECT_EQ(parsed.record.end, "signal " + std::to_string(expected.number) + " (" +
                                     signalName(expected.number) + ")");
    EXPECT_EQ(parsed.record.call, "ScanSingleFile");
    EXPECT_EQ(parsed.record.file, "faulting");
    return;
  }

  ASSERT_TRUE(result.exited) << result.describe();
  EXPECT_EQ(result.exitStatus, expected.number) << result.describe();
  Report parsedReport;
  ASSERT_TRUE(isReport(tail, expected.number, &parsedReport)) << "exactly one report";
  // Watched, the crash record and the module map follow the engine's text;
  // inside, the module map alone. The record parses from its first line to
  // the end, whatever the run-time wrote before it.
  const std::size_t from = err.find(watched ? "Crash:\r\n" : "Modules:\r\n");
  ASSERT_NE(from, std::string::npos) << err;
  StandardError parsed;
  ASSERT_TRUE(parseStandardError(err.substr(from), &parsed));
  EXPECT_EQ(parsed.record.present, watched);
  if (watched) {
    EXPECT_EQ(parsed.record.end, "run-time error " + std::to_string(expected.number));
    EXPECT_EQ(parsed.record.call, "ScanSingleFile");
    EXPECT_EQ(parsed.record.file, "faulting");
  }
  // Every fault here lies in the engine library: its own code, or the
  // run-time linked into it (Go's, Rust's, the OpenMP region's outlined
  // body, the pool's task).
  const MapModule* holder = moduleHolding(parsed.modules, parsedReport.location);
  ASSERT_NE(holder, nullptr) << "the faulting instruction's module:\n" << err;
  EXPECT_EQ(holder->path, engine.string());
}

INSTANTIATE_TEST_SUITE_P(Runtimes, RuntimeEngine,
                         ::testing::Combine(::testing::ValuesIn(cases()),
                                            ::testing::Values(FaultMode::kWatched,
                                                              FaultMode::kInside)),
                         [](const auto& info) {
                           return testName(std::string(std::get<0>(info.param).name) + "_" +
                                           modeName(std::get<1>(info.param)));
                         });

}  // namespace
}  // namespace e2e
