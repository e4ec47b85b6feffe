// The modules of a process on Windows, for the module map of a report:
// VirtualQueryEx of each address, the image's own headers in memory, and the
// path from the process's list of loaded modules, read without the loader's
// lock (the thread that faulted may hold it). The process is this one, or
// the one that the watcher inspects; either way memory is read with
// ReadProcessMemory, which cannot fault.
//
// Fault context: everything here runs after a fault, from the exit sequence.
#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../module_map.h"
#include "../platform.h"
#include "stack_win32.h"

namespace rt {

namespace win32 {

HANDLE inspectedProcess = nullptr;

}  // namespace win32

namespace {

// Fault context.
HANDLE inspected() {
  return win32::inspectedProcess != nullptr ? win32::inspectedProcess : GetCurrentProcess();
}

// Fault context.
bool readInspected(std::uintptr_t address, void* bytes, std::size_t count) {
  SIZE_T got = 0;
  return ReadProcessMemory(inspected(), reinterpret_cast<const void*>(address), bytes, count,
                           &got) &&
         got == count;
}

// Fault context. The process's environment block.
std::uintptr_t environmentBlock() {
  if (win32::inspectedProcess == nullptr) {
#if defined(__x86_64__)
    return *reinterpret_cast<std::uintptr_t*>(static_cast<char*>(win32::currentThreadBlock()) +
                                              0x60);
#else
    return *reinterpret_cast<std::uintptr_t*>(static_cast<char*>(win32::currentThreadBlock()) +
                                              0x30);
#endif
  }
  PROCESS_BASIC_INFORMATION basic = {};
  ULONG length = 0;
  if (NtQueryInformationProcess(win32::inspectedProcess, ProcessBasicInformation, &basic,
                                sizeof basic, &length) != 0) {
    return 0;
  }
  return reinterpret_cast<std::uintptr_t>(basic.PebBaseAddress);
}

// Fault context. The image's file as the loader's list names it, in UTF-8.
void pathOf(std::uintptr_t start, char* path, std::size_t room) {
  path[0] = '\0';
  PEB peb;
  PEB_LDR_DATA loader;
  const std::uintptr_t pebAt = environmentBlock();
  if (pebAt == 0 || !readInspected(pebAt, &peb, sizeof peb) || peb.Ldr == nullptr ||
      !readInspected(reinterpret_cast<std::uintptr_t>(peb.Ldr), &loader, sizeof loader)) {
    return;
  }
  const auto head =
      reinterpret_cast<std::uintptr_t>(peb.Ldr) + offsetof(PEB_LDR_DATA, InMemoryOrderModuleList);
  auto link = reinterpret_cast<std::uintptr_t>(loader.InMemoryOrderModuleList.Flink);
  for (int guard = 0; link != head && link != 0 && guard < 4096; ++guard) {
    LDR_DATA_TABLE_ENTRY entry;
    if (!readInspected(link - offsetof(LDR_DATA_TABLE_ENTRY, InMemoryOrderLinks), &entry,
                       sizeof entry)) {
      return;
    }
    link = reinterpret_cast<std::uintptr_t>(entry.InMemoryOrderLinks.Flink);
    if (reinterpret_cast<std::uintptr_t>(entry.DllBase) != start) continue;
    const UNICODE_STRING& name = entry.FullDllName;
    static std::uint16_t wide[1024];
    const std::size_t units = name.Length / 2 < 1024 ? name.Length / 2 : 1024;
    if (name.Buffer == nullptr ||
        !readInspected(reinterpret_cast<std::uintptr_t>(name.Buffer), wide, units * 2)) {
      return;
    }
    utf8FromUtf16(wide, units, path, room);
    return;
  }
}

// Fault context. The image's identity (module_map.h): its CodeView record
// where the linker wrote one.
void identityOf(std::uintptr_t start, const IMAGE_NT_HEADERS& nt, char* identity,
                std::size_t room) {
  const unsigned char* codeView = nullptr;
  static unsigned char record[24];
  const IMAGE_DATA_DIRECTORY& debug = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
  for (DWORD i = 0; debug.VirtualAddress != 0 && codeView == nullptr &&
                    i < debug.Size / sizeof(IMAGE_DEBUG_DIRECTORY) && i < 16;
       ++i) {
    IMAGE_DEBUG_DIRECTORY entry;
    if (!readInspected(start + debug.VirtualAddress + i * sizeof entry, &entry, sizeof entry)) {
      break;
    }
    if (entry.Type == IMAGE_DEBUG_TYPE_CODEVIEW && entry.AddressOfRawData != 0 &&
        entry.SizeOfData >= 24 && readInspected(start + entry.AddressOfRawData, record, 24) &&
        std::memcmp(record, "RSDS", 4) == 0) {
      codeView = record;
    }
  }
  writePeIdentity(identity, room, nt.FileHeader.TimeDateStamp, nt.OptionalHeader.SizeOfImage,
                  codeView);
}

}  // namespace

namespace platform {

// Fault context.
std::intptr_t standardErrorHandle() {
  return reinterpret_cast<std::intptr_t>(GetStdHandle(STD_ERROR_HANDLE));
}

// Fault context.
bool describeModule(std::uintptr_t address, ModuleInfo* module) {
  MEMORY_BASIC_INFORMATION region;
  if (VirtualQueryEx(inspected(), reinterpret_cast<void*>(address), &region, sizeof region) == 0 ||
      region.Type != MEM_IMAGE || region.AllocationBase == nullptr) {
    return false;
  }
  auto start = reinterpret_cast<std::uintptr_t>(region.AllocationBase);
  IMAGE_DOS_HEADER dos;
  IMAGE_NT_HEADERS nt;
  if (!readInspected(start, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE ||
      !readInspected(start + static_cast<std::uintptr_t>(dos.e_lfanew), &nt, sizeof nt) ||
      nt.Signature != IMAGE_NT_SIGNATURE) {
    return false;
  }
  module->start = start;
  module->end = start + nt.OptionalHeader.SizeOfImage;
  identityOf(start, nt, module->identity, sizeof module->identity);
  pathOf(start, module->path, sizeof module->path);
  return true;
}

}  // namespace platform

}  // namespace rt
