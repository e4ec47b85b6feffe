// Standard output as the harness holds it on Windows.
#ifndef SCANHARNESS_RUNTIME_WIN32_CONSOLE_WIN32_H
#define SCANHARNESS_RUNTIME_WIN32_CONSOLE_WIN32_H

namespace rt::win32 {

// Normal context. Takes the harness's own duplicate of the standard output
// handle, the one that every line and report is written to. Run once at
// start.
void takeStandardOutput();

}  // namespace rt::win32

#endif
