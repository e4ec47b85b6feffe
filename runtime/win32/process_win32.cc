// Fault context safe.
#include <windows.h>

#include "../fatal_stop.h"
#include "../platform.h"
#include "watch_win32.h"

namespace rt {

namespace platform {

// Fault context.
void exitProcess(std::uint16_t status, bool fatal) {
  // A fatal stop ends the process without running any more of its own code:
  // every library's detach code would run on state that the fault may have
  // broken, and on a used-up stack.
  if (fatal) TerminateProcess(GetCurrentProcess(), status);
  ExitProcess(status);
}

// Fault context.
std::uintptr_t currentThread() { return GetCurrentThreadId(); }

// Fault context.
void pause() { Sleep(1); }

// Fault context.
bool threadGone(std::uintptr_t identity) {
  HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, static_cast<DWORD>(identity));
  if (thread == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  const bool ended = WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
  CloseHandle(thread);
  return ended;
}

// Fault context.
void waitForProcessEnd() {
  for (;;) Sleep(INFINITE);
}

}  // namespace platform

namespace win32 {

// Fault context. Looked up, not imported: only the harness itself imports
// the early library (it must load before the engine's), not every program
// built on the run-time support.
Watch watchState() {
  static Watch known = Watch::kNone;
  static bool looked = false;
  if (!looked) {
    looked = true;
    if (HMODULE early = GetModuleHandleA("scanharness-early.dll")) {
      using StateFn = std::uint32_t (*)();
      if (auto state = reinterpret_cast<StateFn>(
              reinterpret_cast<void*>(GetProcAddress(early, "scanharnessWatchState")))) {
        known = static_cast<Watch>(state());
      }
    }
  }
  return known;
}

}  // namespace win32

}  // namespace rt
