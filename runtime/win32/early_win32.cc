// scanharness-early.dll: the first library the harness imports, so that the
// system initialises it before the engine's. Its entry point starts the
// watcher (scanharness-watcher.exe, beside it) and waits until the watcher
// debugs the process, or has given up (watch_win32.h).
//
// Normal context throughout: this runs while the process loads, under the
// loader's lock, on the only thread there is.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "watch_win32.h"

namespace {

HINSTANCE self = nullptr;
rt::win32::Watch state = rt::win32::Watch::kNone;

// Normal context. Writes `text` to standard error with the system's own
// call: no C run-time library is ready this early.
void say(const char* text) {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD written = 0;
  if (error != nullptr && error != INVALID_HANDLE_VALUE) {
    WriteFile(error, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
  }
}

// Normal context. Says why faults are trapped inside the process this time.
void refuse(const char* why, DWORD error) {
  state = rt::win32::Watch::kRefused;
  char line[320];
  if (error != 0) {
    std::snprintf(line, sizeof line,
                  "scanharness: faults are trapped inside the process, which cannot be debugged "
                  "from outside: %s (error %lu)\r\n",
                  why, static_cast<unsigned long>(error));
  } else {
    std::snprintf(line, sizeof line,
                  "scanharness: faults are trapped inside the process, which cannot be debugged "
                  "from outside: %s\r\n",
                  why);
  }
  say(line);
}

// Normal context. An inheritable duplicate of one of the process's standard
// handles, for the watcher; null where there is none.
HANDLE inheritable(DWORD which) {
  HANDLE standard = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (standard == nullptr || standard == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), standard, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// Normal context.
void startWatcher() {
  auto rendezvous = reinterpret_cast<std::uintptr_t>(
      GetProcAddress(GetModuleHandleA(nullptr), rt::win32::kRendezvousExport));
  // Only the harness asks for a watcher.
  if (rendezvous == 0) return;
  if (IsDebuggerPresent()) {
    refuse("a debugger is attached already", 0);
    return;
  }
  // Wide names, so that a harness in any folder finds its watcher (the
  // code page's names cannot spell every folder), long ones included.
  static wchar_t path[32768];
  constexpr DWORD kRoom = 32768 - 32;
  DWORD length = GetModuleFileNameW(self, path, kRoom);
  wchar_t* slash = length > 0 && length < kRoom ? std::wcsrchr(path, L'\\') : nullptr;
  if (slash == nullptr) {
    refuse("the watcher's folder cannot be told", GetLastError());
    return;
  }
  std::wcscpy(slash + 1, L"scanharness-watcher.exe");
  SECURITY_ATTRIBUTES shared = {sizeof shared, nullptr, TRUE};
  HANDLE ready = CreateEventA(&shared, TRUE, FALSE, nullptr);
  if (ready == nullptr) {
    refuse("no watcher could be started", GetLastError());
    return;
  }
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, " %lu %llu %llu",
                static_cast<unsigned long>(GetCurrentProcessId()),
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(ready)),
                static_cast<unsigned long long>(rendezvous));
  static wchar_t command[32768 + 128];
  wchar_t* to = command;
  *to++ = L'"';
  for (const wchar_t* from = path; *from != 0;) *to++ = *from++;
  *to++ = L'"';
  for (const char* from = numbers; *from != 0;) *to++ = static_cast<wchar_t>(*from++);
  *to = 0;
  // The watcher writes the report and the crash record where the harness's
  // standard output and error pointed at start, on copies of its own.
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
  startup.hStdError = inheritable(STD_ERROR_HANDLE);
  PROCESS_INFORMATION watcher = {};
  if (!CreateProcessW(path, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &watcher)) {
    refuse("no watcher could be started", GetLastError());
  } else {
    HANDLE either[2] = {ready, watcher.hProcess};
    DWORD waited = WaitForMultipleObjects(2, either, FALSE, 60000);
    if (waited == WAIT_OBJECT_0) {
      state = rt::win32::Watch::kWatched;
    } else if (waited == WAIT_OBJECT_0 + 1) {
      // The watcher ended: its status is the error of its attachment.
      DWORD status = 0;
      GetExitCodeProcess(watcher.hProcess, &status);
      refuse("debugging is refused", status);
    } else {
      TerminateProcess(watcher.hProcess, 1);
      refuse("the watcher did not answer", 0);
    }
    CloseHandle(watcher.hThread);
    CloseHandle(watcher.hProcess);
  }
  if (startup.hStdOutput != nullptr) CloseHandle(startup.hStdOutput);
  if (startup.hStdError != nullptr) CloseHandle(startup.hStdError);
  CloseHandle(ready);
}

}  // namespace

// Normal context. Declared in watch_win32.h for the harness, which imports it.
extern "C" std::uint32_t scanharnessWatchState() { return static_cast<std::uint32_t>(state); }

// Normal context.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    self = instance;
    DisableThreadLibraryCalls(instance);
    startWatcher();
  }
  return TRUE;
}
