#include "faults.h"

#include <dlfcn.h>
#include <link.h>

namespace testengine {

void raiseFault(const char*) {}

void codeRange(std::uintptr_t* low, std::uintptr_t* high) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&codeRange), &info) == 0) return;
  auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  std::uintptr_t range[2] = {base, base};
  dl_iterate_phdr(
      [](dl_phdr_info* object, std::size_t, void* data) {
        auto* range = static_cast<std::uintptr_t*>(data);
        if (object->dlpi_addr != range[0]) return 0;
        for (int i = 0; i < object->dlpi_phnum; ++i) {
          const ElfW(Phdr)& header = object->dlpi_phdr[i];
          if (header.p_type == PT_LOAD && (header.p_flags & PF_X)) {
            range[0] = object->dlpi_addr + header.p_vaddr;
            range[1] = range[0] + header.p_memsz;
            return 1;
          }
        }
        return 0;
      },
      range);
  *low = range[0];
  *high = range[1];
}

}  // namespace testengine
