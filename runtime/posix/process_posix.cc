// Fault context safe.
#include <stdlib.h>
#include <unistd.h>

#include "../platform.h"

namespace rt::platform {

void exitProcess(std::uint16_t status, bool fatal) {
  if (fatal) _exit(status);
  exit(status);
}

}  // namespace rt::platform
