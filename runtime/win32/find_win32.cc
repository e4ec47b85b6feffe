// The directory search on Windows: FindFirstFileA and FindNextFileA, whose
// attribute bits and long names are taken as they are.
#include <windows.h>

#include <cstdlib>

#include "../find.h"

namespace rt {

namespace {

// Lists a directory through a table of functions: findFirst allocates a Win32Search and hands it
// out as the opaque handle, findNext refills its data, and findClose ends a search that findFirst
// opened.
struct Win32Search {
  HANDLE handle;
  WIN32_FIND_DATAA data;
};

void describe(const WIN32_FIND_DATAA& data, FoundEntry* found) {
  found->attributes = data.dwFileAttributes;
  found->unresolved = 0;
  found->name = data.cFileName;
}

bool findFirst(const char* pattern, void** handle, FoundEntry* found, std::uint32_t* error) {
  auto* search = static_cast<Win32Search*>(std::calloc(1, sizeof(Win32Search)));
  if (search == nullptr) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return false;
  }
  search->handle = FindFirstFileA(pattern, &search->data);
  if (search->handle == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    // Freed only after GetLastError, whose value the free could change; *handle stays unwritten,
    // so a failed start leaves nothing to close.
    std::free(search);
    return false;
  }
  describe(search->data, found);
  *handle = search;
  return true;
}

bool findNext(void* handle, FoundEntry* found, std::uint32_t* error) {
  auto* search = static_cast<Win32Search*>(handle);
  // The end of the listing also returns false, with ERROR_NO_MORE_FILES in *error; the search
  // stays allocated until findClose.
  if (!FindNextFileA(search->handle, &search->data)) {
    *error = GetLastError();
    return false;
  }
  describe(search->data, found);
  return true;
}

// The find data carries every bit already.
void resolve(void*, FoundEntry* found, std::uint32_t) { found->unresolved = 0; }

void findClose(void* handle) {
  auto* search = static_cast<Win32Search*>(handle);
  // The system's handle lies inside the block, so it is closed before the block is freed.
  FindClose(search->handle);
  std::free(search);
}

const FindOps kWin32Find = {findFirst, findNext, resolve, findClose};

}  // namespace

const FindOps& platformFind() { return kWin32Find; }

}  // namespace rt
