/* Creates the benchmark directories' files quickly: `make_files DIR COUNT
 * SIZE` makes COUNT files named f0000000, f0000001, ... in DIR, each SIZE
 * bytes of zeros (0 for empty files). A million files take seconds this way,
 * where a shell loop would take minutes. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s DIR COUNT SIZE\n", argv[0]);
    return 2;
  }
  const char* directory = argv[1];
  long count = strtol(argv[2], NULL, 10);
  long size = strtol(argv[3], NULL, 10);
  if (count < 0 || size < 0 || size > (1L << 20)) {
    fprintf(stderr, "make_files: bad count or size\n");
    return 2;
  }
  int dirFd = open(directory, O_RDONLY | O_DIRECTORY);
  if (dirFd < 0) {
    perror(directory);
    return 1;
  }
  char* content = calloc(1, size > 0 ? (size_t)size : 1);
  for (long i = 0; i < count; ++i) {
    char name[32];
    snprintf(name, sizeof name, "f%07ld", i);
    int fd = openat(dirFd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      perror(name);
      return 1;
    }
    if (size > 0 && write(fd, content, (size_t)size) != size) {
      perror(name);
      return 1;
    }
    close(fd);
  }
  free(content);
  close(dirFd);
  return 0;
}
