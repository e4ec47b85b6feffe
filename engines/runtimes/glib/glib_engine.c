// An engine on GLib: each file is checked by a task of a GThreadPool (one
// worker thread, kept for the run), and GLib's logging reports what goes
// wrong.
//
// A scan answers "OK" for a file without a command (the pool's worker read
// it). A file whose content starts with "TE:" holds a command on its first
// line:
//   TE:POOL-FAULT  the pool's worker stores to address 16
//   TE:G-ERROR     g_error() on the scan's thread: GLib logs the message and
//                  ends the process
#include <fcntl.h>
#include <glib.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "tavi_kor.h"

// The address that the faulting store writes, out of the compiler's sight.
static volatile uintptr_t faultAddress = 16;

struct Task {
  const char* content;
  const char* verdict;
  GMutex lock;
  GCond done;
  gboolean finished;
};

static void checkOnWorker(gpointer data, gpointer unused) {
  (void)unused;
  struct Task* task = data;
  if (strncmp(task->content, "TE:POOL-FAULT\n", 14) == 0) {
    *(volatile int*)faultAddress = 1;
    task->verdict = "fault went by";
  } else {
    task->verdict = "OK";
  }
  g_mutex_lock(&task->lock);
  task->finished = TRUE;
  g_cond_signal(&task->done);
  g_mutex_unlock(&task->lock);
}

static GThreadPool* pool;

TAVIKOR_API const char* TAVIKOR_CALL TAVIKOR_Version(void) {
  pool = g_thread_pool_new(checkOnWorker, NULL, 1, TRUE, NULL);
  return pool != NULL ? "GLib engine 1.0" : "GLib engine 1.0 (no thread pool)";
}

TAVIKOR_API const char* TAVIKOR_CALL ScanSingleFile(const char* name, int32_t mode) {
  if (mode != 1) return "bad mode";
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "unreadable";
  char content[256];
  ssize_t n = read(fd, content, sizeof content - 1);
  close(fd);
  content[n > 0 ? n : 0] = '\0';
  if (strncmp(content, "TE:G-ERROR\n", 11) == 0) {
    g_error("the GLib engine cannot go on with %s", name);
  }
  if (pool == NULL) return "no thread pool";
  struct Task task = {content, NULL, {0}, {0}, FALSE};
  g_mutex_init(&task.lock);
  g_cond_init(&task.done);
  g_thread_pool_push(pool, &task, NULL);
  g_mutex_lock(&task.lock);
  while (!task.finished) g_cond_wait(&task.done, &task.lock);
  g_mutex_unlock(&task.lock);
  g_cond_clear(&task.done);
  g_mutex_clear(&task.lock);
  return task.verdict;
}
