// Normal context: the watcher runs in a process of its own, never after a
// fault of its own. Pure functions.
#include "delivery.h"

#include <signal.h>

#include <cstring>

#include "../fault_trap.h"

namespace rt::posix {

// Normal context.
DefaultAction defaultActionOf(int signal) {
  switch (signal) {
    case SIGQUIT:
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGSEGV:
    case SIGXCPU:
    case SIGXFSZ:
    case SIGSYS:
      return DefaultAction::kCoreDump;
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH:
      return DefaultAction::kIgnore;
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
      return DefaultAction::kStop;
    case SIGCONT:
      return DefaultAction::kContinue;
    default:
      return DefaultAction::kTerminate;
  }
}

// Normal context.
Disposition dispositionOf(int signal, std::uint64_t caught, std::uint64_t ignored) {
  if (signal < 1 || signal > 64) return Disposition::kDefault;
  const std::uint64_t bit = std::uint64_t{1} << (signal - 1);
  if (caught & bit) return Disposition::kHandled;
  if (ignored & bit) return Disposition::kIgnored;
  return Disposition::kDefault;
}

namespace {

// Normal context. The text after "\n<name>" (or at the very start), with
// the blanks after the name skipped; null when the field is missing.
const char* fieldValue(const char* text, std::size_t length, const char* name) {
  const std::size_t nameLength = std::strlen(name);
  for (std::size_t at = 0; at + nameLength <= length;) {
    if (std::memcmp(text + at, name, nameLength) == 0) {
      std::size_t value = at + nameLength;
      while (value < length && (text[value] == ' ' || text[value] == '\t')) ++value;
      return text + value;
    }
    const void* newline = std::memchr(text + at, '\n', length - at);
    if (newline == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(newline) - text) + 1;
  }
  return nullptr;
}

}  // namespace

// Normal context.
bool statusMask(const char* text, std::size_t length, const char* name, std::uint64_t* mask) {
  const char* p = fieldValue(text, length, name);
  if (p == nullptr) return false;
  const char* end = text + length;
  std::uint64_t value = 0;
  int digits = 0;
  for (; p < end && digits < 16; ++p, ++digits) {
    char c = *p;
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      break;
    }
    value = value << 4 | digit;
  }
  if (digits == 0 || (p < end && *p != '\n')) return false;
  *mask = value;
  return true;
}

// Normal context.
bool statusNumber(const char* text, std::size_t length, const char* name, long* value) {
  const char* p = fieldValue(text, length, name);
  if (p == nullptr) return false;
  const char* end = text + length;
  bool negative = p < end && *p == '-';
  if (negative) ++p;
  long number = 0;
  int digits = 0;
  for (; p < end && *p >= '0' && *p <= '9' && digits < 18; ++p, ++digits) {
    number = number * 10 + (*p - '0');
  }
  if (digits == 0) return false;
  *value = negative ? -number : number;
  return true;
}

// Normal context.
Origin originOf(int signal, int code, int senderPid, int scanPid) {
  const bool faultSignal = signal == SIGSEGV || signal == SIGBUS || signal == SIGILL ||
                           signal == SIGFPE || signal == SIGTRAP;
  if (code > 0) return faultSignal ? Origin::kProcessor : Origin::kKernel;
  // SI_USER, SI_QUEUE, SI_TKILL, SI_TIMER, ...: the sender is named, and a
  // write's SIGPIPE or SIGXFSZ names the writing process.
  return senderPid == scanPid ? Origin::kProcessItself : Origin::kOther;
}

// Normal context.
bool endsProcess(int signal, Disposition disposition) {
  if (disposition != Disposition::kDefault) return false;
  DefaultAction action = defaultActionOf(signal);
  return action == DefaultAction::kTerminate || action == DefaultAction::kCoreDump;
}

// Normal context.
DeliveryAction decideDelivery(const DeliveryFacts& facts) {
  if (!endsProcess(facts.signal, facts.disposition)) return DeliveryAction::kDeliver;
  if (facts.harnessOutputWrite) return DeliveryAction::kDrop;
  FaultMapping mapping;
  if (facts.followsHandledFault && mapFault(facts.handledFaultException, &mapping)) {
    return DeliveryAction::kReportHandledFault;
  }
  if (facts.origin == Origin::kProcessor && mapFault(facts.exceptionCode, &mapping)) {
    return DeliveryAction::kReport;
  }
  // What the system would dump a core for, and what the process did to
  // itself, is a crash worth a record; a request from elsewhere to end
  // (Ctrl-C, a caller's time limit) is not.
  if (defaultActionOf(facts.signal) == DefaultAction::kCoreDump ||
      facts.origin == Origin::kProcessItself) {
    return DeliveryAction::kRecordThenDeliver;
  }
  return DeliveryAction::kDeliver;
}

namespace {

// The x86-64 signal frame as the system pushes it: the return address into
// the signal trampoline, then the context (flags, link, signal stack), whose
// saved registers begin 48 bytes in.
constexpr std::size_t kFrameRegisters = 48;
constexpr std::size_t kFrameEnd = kFrameRegisters + kSavedRegisters * 8;

}  // namespace

// Normal context.
bool holdsSignalFrameOf(const unsigned char* memory, std::size_t length,
                        const HandledFault& fault) {
  for (std::size_t at = 0; at + kFrameEnd <= length; at += 8) {
    if (std::memcmp(memory + at + kFrameRegisters, fault.savedRegisters,
                    sizeof fault.savedRegisters) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace rt::posix
