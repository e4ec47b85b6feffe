#include "delivery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fault_trap.h"

namespace rt::posix {
namespace {

TEST(Delivery, OnlyWhatWouldEndTheProcessIsTheHarnesss) {
  struct Case {
    const char* what;
    DeliveryFacts facts;
    DeliveryAction action;
  };
  auto facts = [](int signal, Origin origin, Disposition disposition,
                  std::uint32_t exceptionCode = 0) {
    DeliveryFacts f;
    f.signal = signal;
    f.origin = origin;
    f.disposition = disposition;
    f.exceptionCode = exceptionCode;
    return f;
  };
  auto with = [](DeliveryFacts f, auto change) {
    change(f);
    return f;
  };
  using D = Disposition;
  using O = Origin;
  const Case cases[] = {
      {"a fault the engine handles",
       facts(SIGSEGV, O::kProcessor, D::kHandled, exception::kAccessViolation),
       DeliveryAction::kDeliver},
      {"a fault nothing handles",
       facts(SIGSEGV, O::kProcessor, D::kDefault, exception::kAccessViolation),
       DeliveryAction::kReport},
      {"stack exhaustion", facts(SIGSEGV, O::kProcessor, D::kDefault, exception::kStackOverflow),
       DeliveryAction::kReport},
      {"a division nothing handles",
       facts(SIGFPE, O::kProcessor, D::kDefault, exception::kIntegerDivideByZero),
       DeliveryAction::kReport},
      // The table passes these on: the process ends by the signal, with its
      // record.
      {"a breakpoint", facts(SIGTRAP, O::kProcessor, D::kDefault, exception::kBreakpoint),
       DeliveryAction::kRecordThenDeliver},
      {"an inexact result",
       facts(SIGFPE, O::kProcessor, D::kDefault, exception::kFloatInexactResult),
       DeliveryAction::kRecordThenDeliver},
      {"abort", facts(SIGABRT, O::kProcessItself, D::kDefault), DeliveryAction::kRecordThenDeliver},
      {"SIGSEGV raised by the process", facts(SIGSEGV, O::kProcessItself, D::kDefault),
       DeliveryAction::kRecordThenDeliver},
      {"SIGTERM raised by the process", facts(SIGTERM, O::kProcessItself, D::kDefault),
       DeliveryAction::kRecordThenDeliver},
      {"SIGQUIT from another process", facts(SIGQUIT, O::kOther, D::kDefault),
       DeliveryAction::kRecordThenDeliver},
      {"a seccomp trap", facts(SIGSYS, O::kKernel, D::kDefault),
       DeliveryAction::kRecordThenDeliver},
      // A request to end from elsewhere ends the process without a record.
      {"SIGTERM from another process", facts(SIGTERM, O::kOther, D::kDefault),
       DeliveryAction::kDeliver},
      {"Ctrl-C", facts(SIGINT, O::kKernel, D::kDefault), DeliveryAction::kDeliver},
      // What does not end the process is the process's own affair.
      {"an ignored signal", facts(SIGTERM, O::kOther, D::kIgnored), DeliveryAction::kDeliver},
      {"a child's end", facts(SIGCHLD, O::kKernel, D::kDefault), DeliveryAction::kDeliver},
      {"a stop", facts(SIGTSTP, O::kKernel, D::kDefault), DeliveryAction::kDeliver},
      {"a handled SIGABRT", facts(SIGABRT, O::kProcessItself, D::kHandled),
       DeliveryAction::kDeliver},
      // The harness's own failed write fails; the engine's ends the process
      // as the engine asked.
      {"SIGPIPE of the harness's write",
       with(facts(SIGPIPE, O::kProcessItself, D::kDefault),
            [](DeliveryFacts& f) { f.harnessOutputWrite = true; }),
       DeliveryAction::kDrop},
      {"SIGXFSZ of the harness's write",
       with(facts(SIGXFSZ, O::kProcessItself, D::kDefault),
            [](DeliveryFacts& f) { f.harnessOutputWrite = true; }),
       DeliveryAction::kDrop},
      {"SIGPIPE of the engine's write", facts(SIGPIPE, O::kProcessItself, D::kDefault),
       DeliveryAction::kRecordThenDeliver},
      // A crash logger's end: the fault it handled is the one reported.
      {"a re-raise after a handled fault",
       with(facts(SIGSEGV, O::kProcessItself, D::kDefault),
            [](DeliveryFacts& f) {
              f.followsHandledFault = true;
              f.handledFaultException = exception::kAccessViolation;
            }),
       DeliveryAction::kReportHandledFault},
      {"abort after a handled fault",
       with(facts(SIGABRT, O::kProcessItself, D::kDefault),
            [](DeliveryFacts& f) {
              f.followsHandledFault = true;
              f.handledFaultException = exception::kIntegerDivideByZero;
            }),
       DeliveryAction::kReportHandledFault},
      {"a handler that could not be entered",
       with(facts(SIGSEGV, O::kProcessor, D::kDefault, exception::kAccessViolation),
            [](DeliveryFacts& f) {
              f.followsHandledFault = true;
              f.handledFaultException = exception::kStackOverflow;
            }),
       DeliveryAction::kReportHandledFault},
      {"a re-raise after a handled breakpoint",
       with(facts(SIGTRAP, O::kProcessItself, D::kDefault),
            [](DeliveryFacts& f) {
              f.followsHandledFault = true;
              f.handledFaultException = exception::kBreakpoint;
            }),
       DeliveryAction::kRecordThenDeliver},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decideDelivery(c.facts), c.action) << c.what;
  }
}

TEST(Delivery, DispositionsComeFromTheStatusMasks) {
  const std::uint64_t segv = std::uint64_t{1} << (SIGSEGV - 1);
  const std::uint64_t rt = std::uint64_t{1} << (SIGRTMAX - 1);
  EXPECT_EQ(dispositionOf(SIGSEGV, segv, 0), Disposition::kHandled);
  EXPECT_EQ(dispositionOf(SIGSEGV, segv, segv), Disposition::kHandled);
  EXPECT_EQ(dispositionOf(SIGSEGV, 0, segv), Disposition::kIgnored);
  EXPECT_EQ(dispositionOf(SIGSEGV, ~segv, ~segv), Disposition::kDefault);
  EXPECT_EQ(dispositionOf(SIGRTMAX, rt, 0), Disposition::kHandled);
  EXPECT_EQ(dispositionOf(0, ~0ull, 0), Disposition::kDefault);
  EXPECT_EQ(dispositionOf(65, ~0ull, 0), Disposition::kDefault);
}

TEST(Delivery, StatusFieldsAreReadWhereverTheyStand) {
  const std::string text =
      "Name:\tscan\nTgid:\t4242\nTracerPid:\t0\nSigBlk:\t0000000000000400\n"
      "SigIgn:\t0000000000001000\nSigCgt:\t0000000180004a02\nSeccomp:\t2\n";
  std::uint64_t mask = 0;
  ASSERT_TRUE(statusMask(text.data(), text.size(), "SigCgt:", &mask));
  EXPECT_EQ(mask, 0x0000000180004a02u);
  ASSERT_TRUE(statusMask(text.data(), text.size(), "SigIgn:", &mask));
  EXPECT_EQ(mask, 0x1000u);
  long number = 0;
  ASSERT_TRUE(statusNumber(text.data(), text.size(), "Tgid:", &number));
  EXPECT_EQ(number, 4242);
  ASSERT_TRUE(statusNumber(text.data(), text.size(), "Seccomp:", &number));
  EXPECT_EQ(number, 2);
  // A name is matched at the start of a line only, and whole.
  EXPECT_FALSE(statusNumber(text.data(), text.size(), "Pid:", &number));
  EXPECT_FALSE(statusMask(text.data(), text.size(), "SigPnd:", &mask));
  // A value cut short by the end of what was read is no value.
  const std::string cut = "SigCgt:\t00000001";
  EXPECT_FALSE(statusMask(cut.data(), cut.size() - 8, "SigCgt:", &mask));
  const std::string malformed = "SigCgt:\tzz\n";
  EXPECT_FALSE(statusMask(malformed.data(), malformed.size(), "SigCgt:", &mask));

  // And from the real file.
  int fd = open("/proc/self/status", O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[8192];
  ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  ASSERT_GT(n, 0);
  ASSERT_TRUE(statusNumber(buffer, static_cast<std::size_t>(n), "Tgid:", &number));
  EXPECT_EQ(number, getpid());
  EXPECT_TRUE(statusMask(buffer, static_cast<std::size_t>(n), "SigCgt:", &mask));
}

TEST(Delivery, TheOriginTellsFaultsFromSignalsSent) {
  struct Case {
    int signal;
    int code;
    int sender;
    Origin origin;
  };
  const int scan = 100;
  const Case cases[] = {
      {SIGSEGV, SEGV_MAPERR, 0, Origin::kProcessor},
      {SIGSEGV, SI_KERNEL, 0, Origin::kProcessor},
      {SIGTRAP, TRAP_TRACE, 0, Origin::kProcessor},
      {SIGFPE, FPE_INTDIV, 0, Origin::kProcessor},
      {SIGCHLD, CLD_EXITED, 7, Origin::kKernel},
      {SIGSYS, 1, 0, Origin::kKernel},
      {SIGINT, SI_KERNEL, 0, Origin::kKernel},
      {SIGSEGV, SI_TKILL, scan, Origin::kProcessItself},
      {SIGABRT, SI_TKILL, scan, Origin::kProcessItself},
      {SIGPIPE, SI_USER, scan, Origin::kProcessItself},
      {SIGSEGV, SI_USER, 7, Origin::kOther},
      {SIGTERM, SI_QUEUE, 7, Origin::kOther},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(originOf(c.signal, c.code, c.sender, scan), c.origin) << c.signal << " " << c.code;
  }
}

// The frame that the system pushes to enter a handler, as this system lays
// it out: a handler copies the memory above its own stack pointer, and the
// frame of the very signal it runs for must be found there.
unsigned char captured[64 * 1024];
std::size_t capturedLength = 0;
HandledFault capturedFault;

// The stack above a handler holds other frames' memory, which the address
// sanitizer guards: copied byte by byte, unchecked (a volatile read keeps
// the loop from becoming a checked copy).
__attribute__((no_sanitize_address)) void copyStack(unsigned char* to,
                                                    const volatile unsigned char* from,
                                                    std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) to[i] = from[i];
}

void capture(int signal, siginfo_t* info, void* raw) {
  const auto* context = static_cast<const ucontext_t*>(raw);
  // The frame lies above the context, which lies above this function's
  // own frame: copy from here upwards.
  auto from = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  capturedLength = reinterpret_cast<std::uintptr_t>(raw) + 4096 - from;
  if (capturedLength > sizeof captured) capturedLength = sizeof captured;
  copyStack(captured, reinterpret_cast<const volatile unsigned char*>(from), capturedLength);
  capturedFault.signal = signal;
  capturedFault.code = info->si_code;
  static const int kOrder[kSavedRegisters] = {REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13,
                                              REG_R14, REG_R15, REG_RDI, REG_RSI, REG_RBP, REG_RBX,
                                              REG_RDX, REG_RAX, REG_RCX, REG_RSP, REG_RIP};
  for (std::size_t i = 0; i < kSavedRegisters; ++i) {
    capturedFault.savedRegisters[i] =
        static_cast<std::uint64_t>(context->uc_mcontext.gregs[kOrder[i]]);
  }
}

TEST(Delivery, AHandlersSignalFrameIsFoundAboveItsStackPointer) {
  struct sigaction action = {};
  action.sa_sigaction = capture;
  action.sa_flags = SA_SIGINFO;
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  raise(SIGUSR1);
  sigaction(SIGUSR1, &old, nullptr);
  ASSERT_GT(capturedLength, 0u);
  EXPECT_TRUE(holdsSignalFrameOf(captured, capturedLength, capturedFault));

  // Any one register that differs is another fault's frame.
  for (std::size_t i = 0; i < kSavedRegisters; ++i) {
    HandledFault other = capturedFault;
    other.savedRegisters[i] += 8;
    EXPECT_FALSE(holdsSignalFrameOf(captured, capturedLength, other)) << "register " << i;
  }
  // Memory too short to hold a frame holds none.
  EXPECT_FALSE(holdsSignalFrameOf(captured, 100, capturedFault));
}

}  // namespace
}  // namespace rt::posix
