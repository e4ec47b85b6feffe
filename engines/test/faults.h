// Faults on demand, for the tests of the harness's fault trap.
#ifndef SCANHARNESS_ENGINES_TEST_FAULTS_H
#define SCANHARNESS_ENGINES_TEST_FAULTS_H

#include <cstdint>

namespace testengine {

// Raises the fault named `kind`; returns when the kind is unknown or the
// fault did not happen (a masked floating-point condition, say).
void raiseFault(const char* kind);

// The addresses that the engine's own code occupies.
void codeRange(std::uintptr_t* low, std::uintptr_t* high);

}  // namespace testengine

#endif
