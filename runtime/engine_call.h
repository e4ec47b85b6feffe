// The engine call under way, for the crash record that a fault or an end by
// signal leaves: which of the engine's exports runs, and for a scan, the
// name it was handed. The scan run sets it around each call; the watcher
// reads it from outside the process, at the same address (it is a copy of
// the process), while every thread stands still.
#ifndef SCANHARNESS_RUNTIME_ENGINE_CALL_H
#define SCANHARNESS_RUNTIME_ENGINE_CALL_H

#include <cstddef>
#include <cstdint>

namespace rt {

enum class EngineCall : std::uint8_t {
  kNone = 0,
  kVersion = 1,  // TAVIKOR_Version
  kScan = 2,     // ScanSingleFile
};

struct CallUnderWay {
  EngineCall call = EngineCall::kNone;
  const char* name = nullptr;  // with kScan: the name handed to the engine
  std::size_t length = 0;
};

// Plain stores: every thread stands still when the watcher reads it, and
// the engine's calls are opaque to the compiler, so each store lands before
// the call that follows it.
extern CallUnderWay callUnderWay;

}  // namespace rt

#endif
