// Fault context safe: WriteFile and GetFileType only. Output never goes
// through the C run-time library, which hides a broken pipe.
//
// The harness writes to a handle of its own, a duplicate of the standard
// output handle taken at start, which no process that the engine starts
// inherits and which cannot be closed. An engine that closes the standard
// output handle or sets another in its place cannot take the scan's lines
// or its report.
#include "console_win32.h"

#include <windows.h>

#include "../platform.h"

namespace rt {

namespace {

HANDLE ownOutput = nullptr;

}  // namespace

namespace win32 {

// Normal context.
void takeStandardOutput() {
  HANDLE standard = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE process = GetCurrentProcess();
  if (standard == nullptr || standard == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(process, standard, process, &ownOutput, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    ownOutput = standard;
    return;
  }
  // An engine that closes every handle it did not open (and then opens
  // files, which take their values) cannot close this one: the scan's
  // lines never go into an engine's file.
  SetHandleInformation(ownOutput, HANDLE_FLAG_PROTECT_FROM_CLOSE, HANDLE_FLAG_PROTECT_FROM_CLOSE);
}

}  // namespace win32

namespace platform {

// Fault context: a fault before the streams were opened opens the report's
// stream in the exit sequence.
std::intptr_t standardOutputHandle() {
  if (ownOutput == nullptr) win32::takeStandardOutput();
  return reinterpret_cast<std::intptr_t>(ownOutput);
}

// Fault context.
long writeOnce(std::intptr_t handle, const char* bytes, std::size_t count) {
  DWORD written = 0;
  if (!WriteFile(reinterpret_cast<HANDLE>(handle), bytes, static_cast<DWORD>(count), &written,
                 nullptr)) {
    return -1;
  }
  return static_cast<long>(written);
}

// Fault context.
bool isCharacterDevice(std::intptr_t handle) {
  return GetFileType(reinterpret_cast<HANDLE>(handle)) == FILE_TYPE_CHAR;
}

}  // namespace platform

}  // namespace rt
