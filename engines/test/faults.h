// Faults on demand, for the tests of the harness's fault trap.
#ifndef SCANHARNESS_ENGINES_TEST_FAULTS_H
#define SCANHARNESS_ENGINES_TEST_FAULTS_H

#include <cstdint>

namespace testengine {

// Raises the fault named `kind`. Returns false when the kind is unknown, true
// when the fault was raised and the process went on (it was not taken).
bool raiseFault(const char* kind);

// What became of the helper process of the last "forked-helper" or
// "vforked-helper" fault; null before any.
const char* childVerdict();

// Runs the operation named `kind` that must not fault ("underflow",
// "inexact", "stack-20mib"); false when the kind is unknown.
bool runWithoutFault(const char* kind);

// The addresses that the engine's own code occupies.
void codeRange(std::uintptr_t* low, std::uintptr_t* high);

// The addresses that the main program's code occupies.
void programCodeRange(std::uintptr_t* low, std::uintptr_t* high);

}  // namespace testengine

#endif
