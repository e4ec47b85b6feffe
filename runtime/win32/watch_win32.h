// Faults seen from outside the scan on Windows: the watcher.
//
// The harness imports a small library of its own, scanharness-early.dll,
// ahead of the engine's: the system initialises it before the engine's, and
// its entry point starts the watcher, scanharness-watcher.exe, and waits
// until the watcher debugs the process, all before any of the engine's code
// (its DllMain, the threads that starts) can run. The watcher passes every
// first-chance exception back to the process, whose handlers are the
// engine's own business; a second-chance exception, one that nothing in the
// process handled, that the fault table names ends the run with its report,
// written by the watcher (every thread of the process stands still while a
// debugger handles an event), on its own copy of standard output, and the
// crash record on its own copy of standard error; the process then ends with
// the report's number. A fault that repeats at the same instruction with
// nothing changed (a handler that continues without mending anything) is
// reported after a bounded number of repeats. Run-time errors that the
// harness raises itself are handed to the watcher as on Linux.
//
// Where debugging is refused (a debugger is attached already, no watcher
// can be started), the fault trap inside the process serves, and says so on
// standard error.
#ifndef SCANHARNESS_RUNTIME_WIN32_WATCH_WIN32_H
#define SCANHARNESS_RUNTIME_WIN32_WATCH_WIN32_H

#include <cstdint>

namespace rt::win32 {

enum class Watch : std::uint32_t {
  kNone = 0,     // no watcher was asked for (a program other than the harness)
  kWatched = 1,  // the watcher debugs the process
  kRefused = 2,  // faults are trapped inside the process
};

// What the watcher needs of the scan: the addresses, in the scan, of the
// harness's process-wide values that it reads and claims, and of the code
// it makes a thread run. The harness exports one, as
// scanharnessRendezvous; the early library hands its address to the
// watcher, which is always built for the scan's word size.
struct Rendezvous {
  std::uintptr_t endClaims;     // rt::endClaims
  std::uintptr_t errorRecord;   // rt::errorRecord
  std::uintptr_t callUnderWay;  // rt::callUnderWay
  std::uintptr_t handOver;      // the hand-over breakpoint (handOverEnd)
  std::uintptr_t exitStub;      // ends the process with the status in its argument
  std::uintptr_t reserveLow;    // a stack for that, whatever the thread's own
  std::uintptr_t reserveHigh;
  std::uintptr_t outermostLow;   // the thunk that calls the program: where
  std::uintptr_t outermostHigh;  // a caller chain of a report ends
  std::uintptr_t redispatch;     // dispatches a raised exception in the process
  std::uintptr_t redispatchAt;   // (x86-64 under Wine): a RedispatchSite
  std::uintptr_t runSignal;      // runs the C run-time library's setting for a
  std::uintptr_t signalDone;     // signal, then stops at one of these two
  std::uintptr_t noSignalSetting;
};

// Where the system's raising routine dispatches an exception itself, as it
// does when no debugger is present (x86-64 under Wine, watcher_win32.cc):
// the watcher fills it in once it has checked the routine's code.
struct RedispatchSite {
  std::uintptr_t dispatchCall;   // the routine's call of its dispatcher
  std::uintptr_t frameBytes;     // its frame, with the return address
  std::uintptr_t contextOffset;  // where in that frame its context lies
};

// The name of the export.
constexpr char kRendezvousExport[] = "scanharnessRendezvous";

// Fault context safe. How faults are taken in this process: what the early
// library found, where the program imports it (kNone elsewhere).
Watch watchState();

}  // namespace rt::win32

// The early library's call, which the harness imports (so that the library
// is loaded, and initialised, first): how faults are taken in this process
// (a Watch). On a refusal the library has said why on standard error.
#if defined(SCANHARNESS_EARLY_BUILDING)
#define SCANHARNESS_EARLY_API __declspec(dllexport)
#else
#define SCANHARNESS_EARLY_API __declspec(dllimport)
#endif
extern "C" SCANHARNESS_EARLY_API std::uint32_t scanharnessWatchState();

#endif
