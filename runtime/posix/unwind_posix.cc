// Normal context throughout: runs in the watcher, a process of its own.
#include "unwind_posix.h"

#include <dlfcn.h>
#include <elfutils/libdwfl.h>

namespace rt::posix {

namespace {

// libdw's calls, looked up once.
struct Libdw {
  bool tried = false;
  bool usable = false;
  decltype(&dwfl_begin) begin = nullptr;
  decltype(&dwfl_end) end = nullptr;
  decltype(&dwfl_linux_proc_report) procReport = nullptr;
  decltype(&dwfl_report_end) reportEnd = nullptr;
  decltype(&dwfl_linux_proc_attach) procAttach = nullptr;
  decltype(&dwfl_getthread_frames) threadFrames = nullptr;
  decltype(&dwfl_frame_pc) framePc = nullptr;
  Dwfl_Callbacks callbacks = {};
  char* debuginfoPath = nullptr;
  Dwfl* session = nullptr;
  pid_t process = 0;
};
Libdw libdw;

// Normal context.
template <typename Fn>
bool lookUp(void* library, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(dlsym(library, name));
  return *fn != nullptr;
}

// Normal context.
bool loadLibdw() {
  if (libdw.tried) return libdw.usable;
  libdw.tried = true;
  void* library = dlopen("libdw.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  decltype(&dwfl_linux_proc_find_elf) findElf = nullptr;
  decltype(&dwfl_standard_find_debuginfo) findDebuginfo = nullptr;
  libdw.usable = lookUp(library, "dwfl_begin", &libdw.begin) &&
                 lookUp(library, "dwfl_end", &libdw.end) &&
                 lookUp(library, "dwfl_linux_proc_report", &libdw.procReport) &&
                 lookUp(library, "dwfl_report_end", &libdw.reportEnd) &&
                 lookUp(library, "dwfl_linux_proc_attach", &libdw.procAttach) &&
                 lookUp(library, "dwfl_getthread_frames", &libdw.threadFrames) &&
                 lookUp(library, "dwfl_frame_pc", &libdw.framePc) &&
                 lookUp(library, "dwfl_linux_proc_find_elf", &findElf) &&
                 lookUp(library, "dwfl_standard_find_debuginfo", &findDebuginfo);
  libdw.callbacks.find_elf = findElf;
  libdw.callbacks.find_debuginfo = findDebuginfo;
  libdw.callbacks.debuginfo_path = &libdw.debuginfoPath;
  return libdw.usable;
}

// Normal context. One session per process: its modules are reported once,
// and every thread is unwound against them.
Dwfl* sessionFor(pid_t process) {
  if (libdw.session != nullptr && libdw.process == process) return libdw.session;
  if (libdw.session != nullptr) libdw.end(libdw.session);
  libdw.session = libdw.begin(&libdw.callbacks);
  libdw.process = process;
  if (libdw.session == nullptr) return nullptr;
  if (libdw.procReport(libdw.session, process) != 0 ||
      libdw.reportEnd(libdw.session, nullptr, nullptr) != 0 ||
      libdw.procAttach(libdw.session, process, true) != 0) {
    libdw.end(libdw.session);
    libdw.session = nullptr;
  }
  return libdw.session;
}

struct Walk {
  std::uintptr_t* frames;
  std::size_t limit;
  std::size_t count;
};

// Normal context.
int takeFrame(Dwfl_Frame* frame, void* raw) {
  auto& walk = *static_cast<Walk*>(raw);
  Dwarf_Addr pc = 0;
  bool activation = false;
  if (!libdw.framePc(frame, &pc, &activation)) return DWARF_CB_ABORT;
  walk.frames[walk.count++] = static_cast<std::uintptr_t>(pc);
  return walk.count < walk.limit ? DWARF_CB_OK : DWARF_CB_ABORT;
}

}  // namespace

// Normal context.
long unwindThread(pid_t process, pid_t thread, std::uintptr_t* frames, std::size_t limit) {
  if (limit == 0 || !loadLibdw()) return -1;
  Dwfl* session = sessionFor(process);
  if (session == nullptr) return -1;
  Walk walk = {frames, limit, 0};
  // A walk that stops early (an unreadable frame, the end of the rules)
  // still gives the frames up to there.
  libdw.threadFrames(session, thread, takeFrame, &walk);
  return static_cast<long>(walk.count);
}

}  // namespace rt::posix
