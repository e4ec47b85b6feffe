// The modules of the process on Windows, for the module map of a report:
// VirtualQuery of each address, the image's own headers in memory, and the
// path from the process's list of loaded modules, read without the loader's
// lock (the thread that faulted may hold it).
//
// Fault context: everything here runs after a fault, from the exit sequence.
#include <windows.h>
#include <winternl.h>

#include <cstring>

#include "../module_map.h"
#include "../platform.h"
#include "stack_win32.h"

namespace rt {

namespace {

// Fault context. Eight or more upper-case hex digits of `value`.
void appendHexNumber(char* out, std::size_t room, std::uint32_t value, int digits) {
  static const char kHex[] = "0123456789ABCDEF";
  std::size_t n = std::strlen(out);
  for (int shift = (digits - 1) * 4; shift >= 0 && n + 1 < room; shift -= 4) {
    out[n++] = kHex[(value >> shift) & 0xF];
  }
  out[n] = '\0';
}

// Fault context. The image's file as the loader's list names it, in UTF-8.
void pathOf(std::uintptr_t start, char* path, std::size_t room) {
  path[0] = '\0';
#if defined(__x86_64__)
  auto* peb = *reinterpret_cast<PEB**>(static_cast<char*>(win32::currentThreadBlock()) + 0x60);
#else
  auto* peb = *reinterpret_cast<PEB**>(static_cast<char*>(win32::currentThreadBlock()) + 0x30);
#endif
  if (peb == nullptr || peb->Ldr == nullptr) return;
  LIST_ENTRY* head = &peb->Ldr->InMemoryOrderModuleList;
  int guard = 0;
  for (LIST_ENTRY* link = head->Flink; link != head && link != nullptr && guard < 4096;
       link = link->Flink, ++guard) {
    auto* entry = CONTAINING_RECORD(link, LDR_DATA_TABLE_ENTRY, InMemoryOrderLinks);
    if (reinterpret_cast<std::uintptr_t>(entry->DllBase) != start) continue;
    const UNICODE_STRING& name = entry->FullDllName;
    std::size_t n = 0;
    for (USHORT i = 0; i < name.Length / 2 && name.Buffer != nullptr; ++i) {
      unsigned c = name.Buffer[i];
      if (c < 0x80) {
        if (n + 1 >= room) break;
        path[n++] = static_cast<char>(c);
      } else if (c < 0x800) {
        if (n + 2 >= room) break;
        path[n++] = static_cast<char>(0xC0 | c >> 6);
        path[n++] = static_cast<char>(0x80 | (c & 0x3F));
      } else {
        if (n + 3 >= room) break;
        path[n++] = static_cast<char>(0xE0 | c >> 12);
        path[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        path[n++] = static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    path[n] = '\0';
    return;
  }
}

// Fault context. "pe:<stamp>-<size>", and ",rsds:<guid>-<age>" where the
// image has a CodeView record.
void identityOf(std::uintptr_t start, const IMAGE_NT_HEADERS& nt, char* identity,
                std::size_t room) {
  std::strcpy(identity, "pe:");
  appendHexNumber(identity, room, nt.FileHeader.TimeDateStamp, 8);
  std::strcat(identity, "-");
  appendHexNumber(identity, room, nt.OptionalHeader.SizeOfImage, 8);
  const IMAGE_DATA_DIRECTORY& debug = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
  if (debug.VirtualAddress == 0 || debug.Size == 0) return;
  const auto* entries =
      reinterpret_cast<const IMAGE_DEBUG_DIRECTORY*>(start + debug.VirtualAddress);
  for (DWORD i = 0; i < debug.Size / sizeof(IMAGE_DEBUG_DIRECTORY); ++i) {
    const IMAGE_DEBUG_DIRECTORY& entry = entries[i];
    if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry.AddressOfRawData == 0 ||
        entry.SizeOfData < 24) {
      continue;
    }
    const auto* record = reinterpret_cast<const unsigned char*>(start + entry.AddressOfRawData);
    if (std::memcmp(record, "RSDS", 4) != 0) continue;
    std::strcat(identity, ",rsds:");
    appendHex(identity, room, record + 4, 16);
    std::strcat(identity, "-");
    DWORD age;
    std::memcpy(&age, record + 20, sizeof age);
    appendHexNumber(identity, room, age, 1);
    return;
  }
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
  if (VirtualQuery(reinterpret_cast<void*>(address), &region, sizeof region) == 0 ||
      region.Type != MEM_IMAGE || region.AllocationBase == nullptr) {
    return false;
  }
  auto start = reinterpret_cast<std::uintptr_t>(region.AllocationBase);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(start);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return false;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(start + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE) return false;
  module->start = start;
  module->end = start + nt->OptionalHeader.SizeOfImage;
  identityOf(start, *nt, module->identity, sizeof module->identity);
  pathOf(start, module->path, sizeof module->path);
  return true;
}

}  // namespace platform

}  // namespace rt
