// The scan run's name string: a byte string that takes a fresh copy of each
// name. Every assignment takes new memory before it lets the old go, so
// running out of memory stops the run (run-time error 203) at the name that
// could not be held.
#ifndef SCANHARNESS_HARNESS_NAME_STRING_H
#define SCANHARNESS_HARNESS_NAME_STRING_H

#include <cstddef>

namespace harness {

class NameString {
 public:
  NameString() = default;
  NameString(const NameString&) = delete;
  NameString& operator=(const NameString&) = delete;
  ~NameString() { release(); }

  void assign(const char* bytes, std::size_t length);
  void release();

  // NUL-terminated and never null: an empty string is a shared static one.
  // Valid until the next assign or release.
  const char* c_str() const { return text_ != nullptr ? text_ : ""; }
  std::size_t length() const { return length_; }

 private:
  char* text_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace harness

#endif
