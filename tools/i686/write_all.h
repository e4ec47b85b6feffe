/* Shared by the launcher and the VM's server: a write of every byte,
   continued after a partial write or an interruption. */
#ifndef SCANHARNESS_TOOLS_I686_WRITE_ALL_H
#define SCANHARNESS_TOOLS_I686_WRITE_ALL_H

#include <errno.h>
#include <stddef.h>
#include <unistd.h>

/* 0 once every byte is written, -1 on failure. */
static int writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

#endif
