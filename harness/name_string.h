// The scan run's name string: a byte string that takes a fresh copy of each
// name. Every assignment takes new memory before it lets the old go, so
// running out of memory stops the run (run-time error 203) at the name that
// could not be held.
//
// Inline, as the scan run assigns a name for every file, and nearly every
// assignment is served by the memory manager's kept blocks. Memory from the
// system is taken out of line, so that a name that cannot be held is
// reported in the name string's own code, called from the scan run.
#ifndef SCANHARNESS_HARNESS_NAME_STRING_H
#define SCANHARNESS_HARNESS_NAME_STRING_H

#include <cstddef>

#include "copy_bytes.h"
#include "memory.h"

namespace harness {

class NameString {
 public:
  NameString() = default;
  NameString(const NameString&) = delete;
  NameString& operator=(const NameString&) = delete;
  ~NameString() { release(); }

  void assign(const char* bytes, std::size_t length) {
    char* copy = nullptr;
    if (length != 0) {
      copy = static_cast<char*>(rt::takeKeptMem(length + 1));
      if (copy == nullptr) copy = systemBlock(length + 1);
      rt::copyBytes(copy, bytes, length);
      copy[length] = '\0';
    }
    release();
    text_ = copy;
    length_ = length;
  }

  void release() {
    rt::freeMem(text_, length_ + 1);
    text_ = nullptr;
    length_ = 0;
  }

  // NUL-terminated and never null: an empty string is a shared static one.
  // Valid until the next assign or release.
  const char* c_str() const { return text_ != nullptr ? text_ : ""; }
  std::size_t length() const { return length_; }

 private:
  // getMem(size) for an assignment that no kept block serves: memory from
  // the system, or the end of the run with run-time error 203.
  static char* systemBlock(std::size_t size);

  char* text_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace harness

#endif
