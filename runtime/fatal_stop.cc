// Fault context safe: runs inside fault handlers, on any thread. Lock-free
// atomics only.
#include "fatal_stop.h"

#include <atomic>

namespace rt {

EndClaims endClaims;
bool lineLeftOpen = false;

namespace {

// Only one thread writes the scan run's lines, and only the owner writes a
// report.
std::atomic<std::uintptr_t>& owner = endClaims.owner;
std::atomic<std::uintptr_t>& writer = endClaims.writer;

static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);

// Fault context. Takes the process's end for `tag`. Returns the owner's tag
// when another thread has it, 0 when the calling thread has it now (or had
// it already, in either form).
std::uintptr_t take(std::uintptr_t tag) {
  std::uintptr_t expected = 0;
  if (owner.compare_exchange_strong(expected, tag)) return 0;
  return (expected & ~kNormalEndBit) == (tag & ~kNormalEndBit) ? 0 : expected;
}

}  // namespace

// Fault context.
std::uintptr_t currentTag() { return stopTag(platform::currentThread()); }

// Fault context.
StopClaim claimFatalStop() {
  const std::uintptr_t self = currentTag();
  if (std::uintptr_t other = take(self)) {
    if (other & kNormalEndBit) return StopClaim::kNormalEnd;
    platform::waitForProcessEnd();
  }
  // A writer that entered before the claim finishes its line first; one that
  // comes after it sees the owner and waits. Both sides store, then load,
  // with sequential consistency, so at least one of them sees the other. A
  // writer that the engine killed on the way never finishes: its line is
  // left as it was, and the report starts on a line of its own.
  int turns = 0;
  for (std::uintptr_t w = writer.load(); w != 0 && w != self; w = writer.load()) {
    if (++turns % 16 == 0 && platform::threadGone(w >> 1)) {
      lineLeftOpen = true;
      break;
    }
    platform::pause();
  }
  return StopClaim::kOwned;
}

// Fault context.
bool ownsFatalStop() {
  std::uintptr_t o = owner.load();
  return o != 0 && !(o & kNormalEndBit) && o == currentTag();
}

// Normal context.
void claimNormalEnd() {
  if (take(currentTag() | kNormalEndBit) != 0) platform::waitForProcessEnd();
}

// Fault context.
void waitForOtherOwner(std::uintptr_t ownerTag, std::uintptr_t self) {
  if ((ownerTag & ~kNormalEndBit) != self && !(ownerTag & kNormalEndBit)) {
    writer.store(0);
    platform::waitForProcessEnd();
  }
}

}  // namespace rt
