/* What the launcher and the VM's server share: the limits of a request, the
   joining of paths, the reading of a time limit and a write of every byte. */
#ifndef SCANHARNESS_TOOLS_I686_SHARED_H
#define SCANHARNESS_TOOLS_I686_SHARED_H

#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

/* A program's time limit: 120 s unless the request names another, at most
   a day. */
enum { kDefaultTimeout = 120, kLongestTimeout = 86400, kPathSize = PATH_MAX + 64 };

/* DIR/NAME into `path` (kPathSize bytes); -1 when it does not fit. */
static int joinPath(char* path, const char* dir, const char* name) {
  int length = snprintf(path, kPathSize, "%s/%s", dir, name);
  return length >= 0 && length < kPathSize ? 0 : -1;
}

/* The whole of `text` as a time limit in seconds; kDefaultTimeout when it is
   missing, not a number, or out of range. A line end after the number is
   allowed. */
static int parseTimeout(const char* text) {
  if (text == NULL) return kDefaultTimeout;
  char* end = NULL;
  long seconds = strtol(text, &end, 10);
  if (end == text || (*end != '\0' && *end != '\n') || seconds <= 0 || seconds > kLongestTimeout) {
    return kDefaultTimeout;
  }
  return (int)seconds;
}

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
