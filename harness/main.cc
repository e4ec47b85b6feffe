#include "process.h"
#include "scan_run.h"

#if defined(_WIN32)
#include <windows.h>

#include "engine_call.h"
#include "fatal_stop.h"
#include "run_error.h"
#include "win32/watch_win32.h"

// The program's entry, in place of the C run-time library's start-up code:
// that code puts a frame handler of its own around the program, which
// consults state that an engine can set (what the C run-time library does
// with a signal, the process's unhandled-exception filter) and then ends or
// resumes the process in its own way. Nothing of the harness's lies in the
// path of a fault. The program itself needs none of that start-up: it uses
// only the system's calls and the C library's DLL, whose own entry point
// initialises it, and it has no static constructors.
// The early library is imported by its call (watch_win32.h), ahead of the
// engine's: the loader initialises it first.
extern "C" [[noreturn]] void scanharnessEntry() {
  static_cast<void>(scanharnessWatchState());
  rt::processEntry(harness::scanRun);
}

namespace {

// Ends the process with `status` at once: where the watcher makes a
// thread of the scan go when the report is out.
extern "C" [[noreturn]] void scanharnessExitStub(DWORD status) {
  TerminateProcess(GetCurrentProcess(), status);
  for (;;) Sleep(INFINITE);
}

alignas(16) char exitReserve[16384];

}  // namespace

extern "C" void scanharnessCallOutermost(void (*fn)()) asm("scanharnessCallOutermost");
extern "C" void scanharnessHandOver() asm("scanharnessHandOver");
extern "C" void scanharnessRedispatch() asm("scanharnessRedispatch");
extern "C" rt::win32::RedispatchSite scanharnessRedispatchAt;
extern "C" void scanharnessRunSignal(int);
extern "C" void scanharnessSignalDone() asm("scanharnessSignalDone");
extern "C" void scanharnessNoSignalSetting() asm("scanharnessNoSignalSetting");

// What the watcher needs of this process (watch_win32.h).
extern "C" __declspec(dllexport) const rt::win32::Rendezvous scanharnessRendezvous = {
    reinterpret_cast<std::uintptr_t>(&rt::endClaims),
    reinterpret_cast<std::uintptr_t>(&rt::errorRecord),
    reinterpret_cast<std::uintptr_t>(&rt::callUnderWay),
    reinterpret_cast<std::uintptr_t>(&scanharnessHandOver),
    reinterpret_cast<std::uintptr_t>(&scanharnessExitStub),
    reinterpret_cast<std::uintptr_t>(exitReserve),
    reinterpret_cast<std::uintptr_t>(exitReserve + sizeof exitReserve),
    reinterpret_cast<std::uintptr_t>(&scanharnessCallOutermost),
    reinterpret_cast<std::uintptr_t>(&scanharnessCallOutermost) + 32,
    reinterpret_cast<std::uintptr_t>(&scanharnessRedispatch),
    reinterpret_cast<std::uintptr_t>(&scanharnessRedispatchAt),
    reinterpret_cast<std::uintptr_t>(&scanharnessRunSignal),
    reinterpret_cast<std::uintptr_t>(&scanharnessSignalDone),
    reinterpret_cast<std::uintptr_t>(&scanharnessNoSignalSetting),
};
#else
int main() { rt::processEntry(harness::scanRun); }

// The process's first step, from the executable's pre-initialisation: it runs
// before the initialisers of every library, the engine's among them, so that
// the watcher is there before any engine code runs.
[[gnu::section(".preinit_array"), gnu::used]] static void (*const earliest)(int, char**, char**) =
    [](int, char**, char**) { rt::earlyEntry(); };
#endif
