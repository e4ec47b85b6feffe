// Fatal stops on the real fault trap, in a child process: a fault while a
// report is written starts a new fatal stop, and repeated faults end the
// process instead of hanging it.
#include "fatal_stop.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform.h"
#include "run_error.h"
#include "text_output.h"

namespace rt {
namespace {

int* volatile nowhere = nullptr;
int writes = 0;
int faultFromWrite = 0;  // the write that faults, and every one after it when negative

long faultingWrite(std::intptr_t handle, const char* bytes, std::size_t count) {
  ++writes;
  if (writes == faultFromWrite || (faultFromWrite < 0 && writes >= -faultFromWrite)) {
    *nowhere = 1;
  }
  return platform::writeOnce(handle, bytes, count);
}

struct Ending {
  std::string out;
  int status;
};

// Raises run-time error 101 in a child with the trap installed, its report
// going through faultingWrite.
Ending stopWithFaultingWrites(int faultFrom) {
  int pipeEnds[2];
  EXPECT_EQ(pipe(pipeEnds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    platform::startUp();
    faultFromWrite = faultFrom;
    openOutput(stdReport, pipeEnds[1], faultingWrite);
    runError(101, 0x1234, reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
  }
  close(pipeEnds[1]);
  Ending ending;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeEnds[0], buffer, sizeof buffer)) > 0) ending.out.append(buffer, n);
  close(pipeEnds[0]);
  waitpid(child, &ending.status, 0);
  return ending;
}

TEST(FatalStop, AFaultWhileReportingStartsANewFatalStop) {
  // The second write of the first report faults: its first line is out, and
  // the report of the access violation follows it.
  Ending ending = stopWithFaultingWrites(2);
  ASSERT_TRUE(WIFEXITED(ending.status)) << ending.status;
  EXPECT_EQ(WEXITSTATUS(ending.status), 216);
  EXPECT_EQ(ending.out.rfind("Runtime error 101 at 0x00001234\r\n", 0), 0u) << ending.out;
  std::size_t second = ending.out.find("Runtime error 216 at 0x");
  ASSERT_NE(second, std::string::npos) << ending.out;
  EXPECT_EQ(ending.out.substr(ending.out.size() - 4), "\r\n\r\n");
}

TEST(FatalStop, FaultsThatKeepComingEndTheProcess) {
  // Every report write faults: each fault starts a new fatal stop, until the
  // process can take no more and dies by the signal; it never hangs.
  Ending ending = stopWithFaultingWrites(-2);
  EXPECT_TRUE(WIFSIGNALED(ending.status) || WIFEXITED(ending.status)) << ending.status;
  if (WIFSIGNALED(ending.status)) {
    EXPECT_EQ(WTERMSIG(ending.status), SIGSEGV);
  }
  EXPECT_EQ(ending.out.rfind("Runtime error 101 at 0x00001234\r\n", 0), 0u) << ending.out;
}

// Runs `body` in a child process whose standard output is a pipe, with the
// fault trap installed and the services open, and collects what it wrote and
// how it ended. A child that hangs is ended by an alarm after five seconds.
Ending inChild(void (*body)()) {
  int pipeEnds[2];
  EXPECT_EQ(pipe(pipeEnds), 0);
  pid_t child = fork();
  if (child == 0) {
    alarm(5);
    dup2(pipeEnds[1], 1);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    platform::startUp();
    initServices();
    body();
    _exit(0);
  }
  close(pipeEnds[1]);
  Ending ending;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeEnds[0], buffer, sizeof buffer)) > 0) ending.out.append(buffer, n);
  close(pipeEnds[0]);
  waitpid(child, &ending.status, 0);
  return ending;
}

void say(const char* text) {
  if (write(1, text, strlen(text)) < 0) _exit(99);
}

// Starts a thread that runs `body`, and does not wait for it.
void onThread(void (*body)()) {
  pthread_t thread;
  auto start = [](void* raw) -> void* {
    reinterpret_cast<void (*)()>(raw)();
    return nullptr;
  };
  pthread_create(&thread, nullptr, start, reinterpret_cast<void*>(body));
}

TEST(FatalStop, APendingWriteFailureDoesNotSilenceAFaultsReport) {
  Ending ending = inChild([] {
    ioResult = kWriteFailed;  // a failed line whose check has not come yet
    *nowhere = 1;
  });
  ASSERT_TRUE(WIFEXITED(ending.status)) << ending.status;
  EXPECT_EQ(WEXITSTATUS(ending.status), 216);
  EXPECT_EQ(ending.out.rfind("Runtime error 216 at 0x", 0), 0u) << ending.out;
  EXPECT_EQ(ending.out.substr(ending.out.size() - 4), "\r\n\r\n") << ending.out;
}

TEST(FatalStop, AnotherThreadsFaultWaitsForTheOwner) {
  // The owner lets a second thread fault, then ends the process itself: the
  // second thread's fault must produce nothing.
  Ending ending = inChild([] {
    ASSERT_EQ(claimFatalStop(), StopClaim::kOwned);
    onThread([] { *nowhere = 1; });
    usleep(200000);
    say("owner");
    _exit(7);
  });
  ASSERT_TRUE(WIFEXITED(ending.status)) << ending.status;
  EXPECT_EQ(WEXITSTATUS(ending.status), 7);
  EXPECT_EQ(ending.out, "owner");
}

TEST(FatalStop, AnotherThreadsLinesWaitForTheOwner) {
  Ending ending = inChild([] {
    onThread([] {
      claimFatalStop();
      usleep(200000);
      say("owner");
      _exit(7);
    });
    usleep(50000);
    writeBytes(stdOutput, "line", 4);
    endLine(stdOutput);
    _exit(8);
  });
  ASSERT_TRUE(WIFEXITED(ending.status)) << ending.status;
  EXPECT_EQ(WEXITSTATUS(ending.status), 7);
  EXPECT_EQ(ending.out, "owner");
}

TEST(FatalStop, AFaultAfterTheNormalEndIsLeftToTheSystem) {
  // The run has ended normally on the program's thread; a thread that
  // faults now dies by its signal rather than waiting (or reporting).
  Ending ending = inChild([] {
    claimNormalEnd();
    onThread([] { *nowhere = 1; });
    usleep(2000000);
    _exit(0);
  });
  ASSERT_TRUE(WIFSIGNALED(ending.status)) << ending.status;
  EXPECT_EQ(WTERMSIG(ending.status), SIGSEGV);
  EXPECT_EQ(ending.out, "");
}

}  // namespace
}  // namespace rt
