// Fatal stops on the real fault trap, in a child process: a fault while a
// report is written starts a new fatal stop, and repeated faults end the
// process instead of hanging it.
#include "fatal_stop.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#include "platform.h"
#include "report_text.h"
#include "run_error.h"
#include "run_process.h"
#include "text_output.h"

namespace rt {
namespace {

using e2e::RunResult;

// A store here faults: no process maps the lowest page. Not null, so that the
// undefined-behaviour checks of the sanitizer build do not take the store
// for their own finding before it faults.
int* volatile nowhere = reinterpret_cast<int*>(16);

int writes = 0;
int faultFromWrite = 0;  // the write that faults, and every one after it when negative

long faultingWrite(std::intptr_t handle, const char* bytes, std::size_t count) {
  ++writes;
  if (writes == faultFromWrite || (faultFromWrite < 0 && writes >= -faultFromWrite)) {
    *nowhere = 1;
  }
  return platform::writeOnce(handle, bytes, count);
}

// Runs `body` in a child process whose standard output is a pipe, with the
// fault trap installed, and collects what it wrote and how it ended. A child
// that hangs is killed after ten seconds, and the result says so.
RunResult withTrap(const std::function<void()>& body) {
  e2e::RunOptions options;
  options.timeoutSeconds = 10;
  return e2e::runInChild(
      [&] {
        platform::startUp();
        body();
      },
      options);
}

// The same with the services open, as the program has them.
RunResult withServices(const std::function<void()>& body) {
  return withTrap([&] {
    initServices();
    body();
  });
}

// Raises run-time error 101 in a child with the trap installed, its report
// going through faultingWrite.
RunResult stopWithFaultingWrites(int faultFrom) {
  return withTrap([faultFrom] {
    faultFromWrite = faultFrom;
    openOutput(stdReport, 1, faultingWrite);
    runError(101, 0x1234, reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
  });
}

TEST(FatalStop, AFaultWhileReportingStartsANewFatalStop) {
  // The second write of the first report faults: its first line is out, and
  // the report of the access violation follows it.
  RunResult result = stopWithFaultingWrites(2);
  ASSERT_TRUE(result.exited) << result.describe();
  EXPECT_EQ(result.exitStatus, 216);
  EXPECT_EQ(result.out.rfind("Runtime error 101 at 0x00001234\r\n", 0), 0u) << result.out;
  std::size_t second = result.out.find("Runtime error 216 at 0x");
  ASSERT_NE(second, std::string::npos) << result.out;
  EXPECT_TRUE(e2e::isReport(result.out.substr(second), 216));
}

TEST(FatalStop, FaultsThatKeepComingEndTheProcess) {
  // Every report write faults: each fault starts a new fatal stop on the same
  // thread, until the process has no stack left for another and dies by the
  // signal; it never hangs.
  RunResult result = stopWithFaultingWrites(-2);
  ASSERT_FALSE(result.exited) << result.describe();
  EXPECT_EQ(result.signal, SIGSEGV) << result.describe();
  EXPECT_EQ(result.out.rfind("Runtime error 101 at 0x00001234\r\n", 0), 0u) << result.out;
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
  RunResult result = withServices([] {
    ioResult = kWriteFailed;  // a failed line whose check has not come yet
    *nowhere = 1;
  });
  ASSERT_TRUE(result.exited) << result.describe();
  EXPECT_EQ(result.exitStatus, 216);
  EXPECT_TRUE(e2e::isReport(result.out, 216));
}

// Set by the child's threads as they reach the step that must wait. Each
// child starts from the test process's copy, in which they stay false.
std::atomic<bool> claimed{false};
std::atomic<bool> arriving{false};

void waitFor(const std::atomic<bool>& flag) {
  while (!flag.load()) usleep(1000);
}

TEST(FatalStop, AnotherThreadWaitsForTheOwner) {
  // One thread owns the fatal stop; another thread's fault, or its line,
  // must then produce nothing until the owner ends the process itself. The
  // owner gives it a while once it is on its way.
  struct Case {
    const char* what;
    void (*body)();
  };
  const Case cases[] = {
      {"a fault of another thread",
       [] {
         ASSERT_EQ(claimFatalStop(), StopClaim::kOwned);
         onThread([] {
           arriving = true;
           *nowhere = 1;
         });
         waitFor(arriving);
         usleep(200000);
         say("owner");
         _exit(7);
       }},
      {"a line of another thread",
       [] {
         onThread([] {
           claimFatalStop();
           claimed = true;
           waitFor(arriving);
           usleep(200000);
           say("owner");
           _exit(7);
         });
         waitFor(claimed);
         arriving = true;
         writeBytes(stdOutput, "line", 4);
         endLine(stdOutput);
         _exit(8);
       }},
  };
  for (const Case& c : cases) {
    RunResult result = withServices(c.body);
    ASSERT_TRUE(result.exited) << c.what << ": " << result.describe();
    EXPECT_EQ(result.exitStatus, 7) << c.what;
    EXPECT_EQ(result.out, "owner") << c.what;
  }
}

TEST(FatalStop, AFaultAfterTheNormalEndIsLeftToTheSystem) {
  // The run has ended normally on the program's thread; a thread that
  // faults now dies by its signal rather than waiting (or reporting). The
  // program's thread waits to be ended with it.
  RunResult result = withServices([] {
    claimNormalEnd();
    onThread([] { *nowhere = 1; });
    for (;;) pause();
  });
  ASSERT_FALSE(result.exited) << result.describe();
  EXPECT_EQ(result.signal, SIGSEGV) << result.describe();
  EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace rt
