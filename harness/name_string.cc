#include "name_string.h"

#include <cstring>

#include "memory.h"

namespace harness {

void NameString::assign(const char* bytes, std::size_t length) {
  char* copy = nullptr;
  if (length != 0) {
    copy = static_cast<char*>(rt::getMem(length + 1));
    std::memcpy(copy, bytes, length);
    copy[length] = '\0';
  }
  release();
  text_ = copy;
  length_ = length;
}

void NameString::release() {
  rt::freeMem(text_, length_ + 1);
  text_ = nullptr;
  length_ = 0;
}

}  // namespace harness
