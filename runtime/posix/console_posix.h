// Standard output as the harness holds it on POSIX.
#ifndef SCANHARNESS_RUNTIME_POSIX_CONSOLE_POSIX_H
#define SCANHARNESS_RUNTIME_POSIX_CONSOLE_POSIX_H

namespace rt::posix {

// Normal context. Takes the harness's own duplicate of standard output, the
// descriptor that every line and report is written to. Run once at start,
// after standard output closed at start has been mended.
void takeStandardOutput();

}  // namespace rt::posix

#endif
