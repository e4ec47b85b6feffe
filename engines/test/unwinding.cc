// Unwinders inside the engine call: the walks that diagnostics, exceptions
// and thread exits make through every frame of the stack, the harness's
// included. Built with exceptions, unlike the rest of the engine.
#include "unwinding.h"

#include "faults.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <execinfo.h>
#include <pthread.h>
#include <unwind.h>
#endif

#include <cstring>
#include <stdexcept>

namespace testengine {

namespace {

volatile int depthSink;

struct Walk {
  std::uintptr_t programLow = 0;
  std::uintptr_t programHigh = 0;
  bool reachedProgram = false;
  int frames = 0;
};

#if !defined(_WIN32)
_Unwind_Reason_Code visitFrame(_Unwind_Context* context, void* raw) {
  auto* walk = static_cast<Walk*>(raw);
  auto pc = static_cast<std::uintptr_t>(_Unwind_GetIP(context));
  walk->reachedProgram |= pc >= walk->programLow && pc < walk->programHigh;
  ++walk->frames;
  return walk->frames > 10000 ? _URC_NORMAL_STOP : _URC_NO_REASON;
}
#endif

// Runs `body` `depth` frames below the engine's entry, so that a walk starts
// well inside the engine.
template <typename Body>
[[gnu::noinline]] const char* atDepth(int depth, Body body) {
  if (depth > 0) {
    const char* verdict = atDepth(depth - 1, body);
    depthSink = depth;
    return verdict;
  }
  return body();
}

[[gnu::noinline]] void throwAtDepth(int depth) {
  if (depth == 0) throw std::runtime_error("engine's own error");
  throwAtDepth(depth - 1);
  depthSink = depth;
}

}  // namespace

const char* unwindVerdict(const char* kind) {
  if (std::strcmp(kind, "exception") == 0) {
    try {
      throwAtDepth(40);
    } catch (const std::runtime_error&) {
      return "caught";
    }
    return "not thrown";
  }
  Walk walk;
  programCodeRange(&walk.programLow, &walk.programHigh);
#if defined(_WIN32)
  if (std::strcmp(kind, "backtrace") == 0 || std::strcmp(kind, "unwind") == 0) {
    return atDepth(20, [&walk] {
      void* frames[512];
      USHORT n = RtlCaptureStackBackTrace(0, 512, frames, nullptr);
      for (USHORT i = 0; i < n; ++i) {
        auto pc = reinterpret_cast<std::uintptr_t>(frames[i]);
        walk.reachedProgram |= pc >= walk.programLow && pc < walk.programHigh;
      }
      return walk.reachedProgram ? "walked into the program" : "the program was not reached";
    });
  }
#else
  if (std::strcmp(kind, "backtrace") == 0) {
    return atDepth(20, [&walk] {
      void* frames[512];
      int n = backtrace(frames, 512);
      for (int i = 0; i < n; ++i) {
        auto pc = reinterpret_cast<std::uintptr_t>(frames[i]);
        walk.reachedProgram |= pc >= walk.programLow && pc < walk.programHigh;
      }
      return walk.reachedProgram ? "walked into the program" : "the program was not reached";
    });
  }
  if (std::strcmp(kind, "unwind") == 0) {
    // The whole stack, to its recognised end: a walk that stops early (a
    // frame it cannot unwind) answers something else.
    return atDepth(20, [&walk] {
      _Unwind_Reason_Code end = _Unwind_Backtrace(visitFrame, &walk);
      if (end != _URC_END_OF_STACK) return "the walk stopped early";
      return walk.reachedProgram ? "walked to the end" : "the program was not reached";
    });
  }
#endif
  return nullptr;
}

bool endScanThread(const char* kind) {
  if (std::strcmp(kind, "escape") == 0) throw std::runtime_error("leaves the engine");
#if !defined(_WIN32)
  if (std::strcmp(kind, "thread-exit") == 0) pthread_exit(nullptr);
  if (std::strcmp(kind, "cancel") == 0) {
    pthread_cancel(pthread_self());
    pthread_testcancel();
  }
#endif
  return false;
}

}  // namespace testengine
