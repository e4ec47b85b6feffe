// What the watcher does with a signal that is about to be delivered to the
// scan: the decision, and the facts it rests on. Pure: the watcher gathers
// the facts from the stopped thread (its signal information, registers and
// memory, the process's dispositions at that moment), and this decides.
//
// The rule: a signal whose delivery would end the process is the harness's
// business; every other one is the engine's, and is delivered untouched.
// Of the ends, a processor fault that the fault table names becomes its
// report; the rest end the process by their signal, as they would without
// the harness, most of them after a crash record.
#ifndef SCANHARNESS_RUNTIME_POSIX_DELIVERY_H
#define SCANHARNESS_RUNTIME_POSIX_DELIVERY_H

#include <cstddef>
#include <cstdint>

namespace rt::posix {

// What the process does with a signal at the moment it is delivered.
enum class Disposition {
  kHandled,  // a handler of the process's own runs
  kIgnored,  // it is discarded
  kDefault,  // the system's default action
};

enum class DefaultAction { kTerminate, kCoreDump, kIgnore, kStop, kContinue };

// The system's default action for `signal` (real-time signals terminate).
DefaultAction defaultActionOf(int signal);

// The disposition of `signal` from the masks of /proc/PID/status ("SigCgt",
// "SigIgn": bit N-1 for signal N).
Disposition dispositionOf(int signal, std::uint64_t caught, std::uint64_t ignored);

// Reads the mask of the field `name` ("SigCgt:") from the text of a
// /proc/PID/status file; false when the field is missing or malformed.
bool statusMask(const char* text, std::size_t length, const char* name, std::uint64_t* mask);

// Reads the decimal field `name` ("Tgid:", "TracerPid:", "Seccomp:").
bool statusNumber(const char* text, std::size_t length, const char* name, long* value);

// Who made the signal, from its si_code and si_pid.
enum class Origin {
  kProcessor,      // a processor fault or trap (si_code > 0 for a fault signal)
  kKernel,         // the system, for other reasons (si_code > 0 or SI_KERNEL)
  kProcessItself,  // the scan itself: raise, kill or tgkill of its own, or a
                   // write of its own to a closed pipe or past a size limit
  kOther,          // another process
};

Origin originOf(int signal, int code, int senderPid, int scanPid);

struct DeliveryFacts {
  int signal = 0;
  Origin origin = Origin::kOther;
  Disposition disposition = Disposition::kDefault;
  // The exception code of a processor fault (signal_map.h), 0 for anything
  // else. Only needed when the delivery would end the process.
  std::uint32_t exceptionCode = 0;
  // SIGPIPE or SIGXFSZ raised by a write of the harness's own output: the
  // write must fail instead (run-time error 101).
  bool harnessOutputWrite = false;
  // The signal follows a processor fault of the same thread that the
  // process itself handled: raised from inside that fault's handler (or as
  // it returned), or the system's own SIGSEGV after it could not enter the
  // handler at all. That fault is then the one to report.
  bool followsHandledFault = false;
  std::uint32_t handledFaultException = 0;
};

enum class DeliveryAction {
  kDeliver,             // the process's own business: delivered untouched
  kDrop,                // not delivered: the harness's own write fails instead
  kReport,              // the report of the fault table for this fault
  kReportHandledFault,  // the report for the handled fault it follows
  kRecordThenDeliver,   // a crash record, then the signal ends the process
};

DeliveryAction decideDelivery(const DeliveryFacts& facts);

// Whether delivering `signal` with `disposition` would end the process.
bool endsProcess(int signal, Disposition disposition);

// The general registers that the system saves in a signal frame, in its
// order: r8 to r15, rdi, rsi, rbp, rbx, rdx, rax, rcx, rsp, rip.
constexpr std::size_t kSavedRegisters = 17;

// A processor fault that a handler of the process took, as the watcher
// remembers it for the thread, until the thread's next one.
struct HandledFault {
  int signal = 0;
  int code = 0;
  std::uintptr_t address = 0;  // si_addr
  std::uintptr_t instruction = 0;
  std::uintptr_t stackPointer = 0;
  std::uintptr_t framePointer = 0;
  std::uint32_t exceptionCode = 0;  // 0 until the fault table was consulted
  // The thread's registers at the fault, in the signal frame's order.
  std::uint64_t savedRegisters[kSavedRegisters] = {};
};

// Whether the system's signal frame of `fault` lies in `memory` (the
// thread's stack, upwards from its stack pointer): the frame that the
// system pushed when it entered the fault's handler, still live while the
// handler runs. x86-64 frames: every general register saved in it must be
// the fault's (the signal information is there only for handlers that
// asked for it).
bool holdsSignalFrameOf(const unsigned char* memory, std::size_t length, const HandledFault& fault);

}  // namespace rt::posix

#endif
