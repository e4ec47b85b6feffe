// Libraries opened with RTLD_DEEPBIND look up their symbols in themselves
// and in their own dependencies first, the C library among them, so their
// calls that make threads or set signal masks would reach the C library's
// definitions and not the harness's (threads_posix.cc). The harness opens
// such a library on the engine's behalf, then binds those calls of every
// object that bound them to the C library as the program's own symbols would
// have bound them.
//
// Normal context throughout: libraries are opened by the engine's calls.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "watch_posix.h"

namespace rt::posix {

namespace {

using OpenFn = void* (*)(const char*, int);

// The calls that every object must reach in the harness.
const char* const kBoundCalls[] = {"pthread_create",  "thrd_create", "timer_create",
                                   "pthread_sigmask", "sigprocmask", "dlopen"};
constexpr int kCalls = sizeof kBoundCalls / sizeof kBoundCalls[0];

std::atomic<OpenFn> systemOpen{nullptr};

// Normal context.
OpenFn systemDlopen() {
  OpenFn open = systemOpen.load(std::memory_order_acquire);
  if (open == nullptr) {
    open = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "dlopen"));
    systemOpen.store(open, std::memory_order_release);
  }
  return open;
}

struct Bindings {
  void* system[kCalls];  // the C library's definitions
  void* own[kCalls];     // the program's
};

// Normal context. Rebinds one relocation of `object` that names one of the
// calls and points at the C library's definition, or not yet anywhere (a
// lazily bound call still points into the object's own PLT).
void rebind(const dl_phdr_info& object, const ElfW(Rela) & relocation, const ElfW(Sym) * symbols,
            const char* names, std::uintptr_t relroLow, std::uintptr_t relroHigh,
            const Bindings& bindings) {
  auto type = ELF64_R_TYPE(relocation.r_info);
  if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) return;
  const char* name = names + symbols[ELF64_R_SYM(relocation.r_info)].st_name;
  for (int i = 0; i < kCalls; ++i) {
    if (std::strcmp(name, kBoundCalls[i]) != 0 || bindings.own[i] == nullptr) continue;
    auto slot = object.dlpi_addr + relocation.r_offset;
    void* bound = *reinterpret_cast<void**>(slot);
    bool unresolved = type == R_X86_64_JUMP_SLOT &&
                      reinterpret_cast<std::uintptr_t>(bound) >= object.dlpi_addr &&
                      bound != bindings.system[i] && bound != bindings.own[i];
    if (bound != bindings.system[i] && !unresolved) return;
    const long page = sysconf(_SC_PAGESIZE);
    void* pageStart = reinterpret_cast<void*>(slot & ~static_cast<std::uintptr_t>(page - 1));
    bool readOnly = slot >= relroLow && slot < relroHigh;
    if (readOnly && mprotect(pageStart, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE)) {
      return;
    }
    *reinterpret_cast<void**>(slot) = bindings.own[i];
    if (readOnly) mprotect(pageStart, static_cast<std::size_t>(page), PROT_READ);
    return;
  }
}

// Normal context.
int rebindObject(dl_phdr_info* object, std::size_t, void* raw) {
  const auto& bindings = *static_cast<const Bindings*>(raw);
  // The program itself, and the dynamic loader, bind as they should.
  if (object->dlpi_name == nullptr || object->dlpi_name[0] == '\0') return 0;
  const ElfW(Dyn)* dynamic = nullptr;
  std::uintptr_t relroLow = 0, relroHigh = 0;
  for (int i = 0; i < object->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = object->dlpi_phdr[i];
    if (header.p_type == PT_DYNAMIC) {
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(object->dlpi_addr + header.p_vaddr);
    } else if (header.p_type == PT_GNU_RELRO) {
      relroLow = object->dlpi_addr + header.p_vaddr;
      relroHigh = relroLow + header.p_memsz;
    }
  }
  if (dynamic == nullptr) return 0;
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  const ElfW(Rela) * tables[2] = {nullptr, nullptr};
  std::size_t sizes[2] = {0, 0};
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
    // The loader has already turned these into addresses.
    switch (d->d_tag) {
      case DT_SYMTAB:
        symbols = reinterpret_cast<const ElfW(Sym)*>(d->d_un.d_ptr);
        break;
      case DT_STRTAB:
        names = reinterpret_cast<const char*>(d->d_un.d_ptr);
        break;
      case DT_JMPREL:
        tables[0] = reinterpret_cast<const ElfW(Rela)*>(d->d_un.d_ptr);
        break;
      case DT_PLTRELSZ:
        sizes[0] = d->d_un.d_val;
        break;
      case DT_RELA:
        tables[1] = reinterpret_cast<const ElfW(Rela)*>(d->d_un.d_ptr);
        break;
      case DT_RELASZ:
        sizes[1] = d->d_un.d_val;
        break;
      default:
        break;
    }
  }
  if (symbols == nullptr || names == nullptr) return 0;
  for (int t = 0; t < 2; ++t) {
    if (tables[t] == nullptr) continue;
    for (std::size_t r = 0; r < sizes[t] / sizeof(ElfW(Rela)); ++r) {
      rebind(*object, tables[t][r], symbols, names, relroLow, relroHigh, bindings);
    }
  }
  return 0;
}

// Normal context. Where `file`, named without a folder, lies for the object
// that holds `caller`: the first of that object's search folders (its run
// paths, the library path, the system's folders) that holds it.
bool findForCaller(const char* file, const void* caller, char* path, std::size_t room) {
  Dl_info info;
  link_map* object = nullptr;
  if (dladdr1(caller, &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) == 0 ||
      object == nullptr) {
    return false;
  }
  Dl_serinfo size;
  if (dlinfo(object, RTLD_DI_SERINFOSIZE, &size) != 0) return false;
  alignas(Dl_serinfo) static char storage[16384];
  if (size.dls_size > sizeof storage) return false;
  auto* search = reinterpret_cast<Dl_serinfo*>(storage);
  std::memcpy(search, &size, sizeof size);
  if (dlinfo(object, RTLD_DI_SERINFO, search) != 0) return false;
  // The folders follow the header, as many as it counts.
  const auto* folders =
      reinterpret_cast<const Dl_serpath*>(storage + offsetof(Dl_serinfo, dls_serpath));
  for (unsigned i = 0; i < search->dls_cnt; ++i) {
    const char* folder = folders[i].dls_name;
    std::size_t length = std::strlen(folder);
    if (length + 1 + std::strlen(file) + 1 > room) continue;
    std::memcpy(path, folder, length);
    path[length] = '/';
    std::strcpy(path + length + 1, file);
    if (access(path, F_OK) == 0) return true;
  }
  return false;
}

}  // namespace

// Normal context. Binds the calls of every loaded object that bound them to
// the C library.
void rebindLoadedObjects() {
  Bindings bindings = {};
  OpenFn open = systemDlopen();
  if (open == nullptr) return;
  void* program = open(nullptr, RTLD_NOW);
  for (int i = 0; i < kCalls; ++i) {
    bindings.system[i] = dlsym(RTLD_NEXT, kBoundCalls[i]);
    bindings.own[i] = program != nullptr ? dlsym(program, kBoundCalls[i]) : nullptr;
    if (bindings.own[i] == bindings.system[i]) bindings.own[i] = nullptr;
  }
  dl_iterate_phdr(rebindObject, &bindings);
}

}  // namespace rt::posix

// Normal context. A library opened with RTLD_DEEPBIND, opened on the caller's
// behalf: found where the caller would find it, then bound like the rest.
extern "C" [[gnu::used]] void* scanharnessOpenDeepBound(const char* file, int mode) {
  using namespace rt::posix;
  const void* caller = __builtin_return_address(0);
  char path[4096];
  const char* name = file;
  if (file != nullptr && std::strchr(file, '/') == nullptr &&
      findForCaller(file, caller, path, sizeof path)) {
    name = path;
  }
  OpenFn open = systemDlopen();
  if (open == nullptr) return nullptr;
  void* handle = open(name, mode);
  if (handle != nullptr) rebindLoadedObjects();
  return handle;
}

// Normal context. Where an engine's dlopen goes: the system's own, reached
// by a jump so that it sees the engine as its caller (whose run paths and
// namespace apply), or the deep-bound opening above.
extern "C" [[gnu::used]] void* scanharnessOpenTarget(const char*, int mode) {
  // Watched from outside, nothing needs the harness's thread calls.
  if ((mode & RTLD_DEEPBIND) && rt::posix::watchState() != rt::posix::Watch::kWatched) {
    return reinterpret_cast<void*>(&scanharnessOpenDeepBound);
  }
  return reinterpret_cast<void*>(rt::posix::systemDlopen());
}

asm(R"(
  .text
  .globl dlopen
  .type dlopen, @function
dlopen:
  .cfi_startproc
  pushq %rdi
  .cfi_adjust_cfa_offset 8
  pushq %rsi
  .cfi_adjust_cfa_offset 8
  subq $8, %rsp
  .cfi_adjust_cfa_offset 8
  call scanharnessOpenTarget
  addq $8, %rsp
  .cfi_adjust_cfa_offset -8
  popq %rsi
  .cfi_adjust_cfa_offset -8
  popq %rdi
  .cfi_adjust_cfa_offset -8
  testq %rax, %rax
  jz 1f
  jmp *%rax
1:
  ret
  .cfi_endproc
  .size dlopen, .-dlopen
)");
