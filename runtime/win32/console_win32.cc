// Fault context safe: WriteFile and GetFileType only. Output never goes
// through the C run-time library, which hides a broken pipe.
#include <windows.h>

#include "../platform.h"

namespace rt::platform {

// Normal context.
std::intptr_t standardOutputHandle() {
  return reinterpret_cast<std::intptr_t>(GetStdHandle(STD_OUTPUT_HANDLE));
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

}  // namespace rt::platform
