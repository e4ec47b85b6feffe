#include "process.h"
#include "scan_run.h"

int main() { rt::processEntry(harness::scanRun); }

#if !defined(_WIN32)
// The process's first step, from the executable's pre-initialisation: it runs
// before the initialisers of every library, the engine's among them, so that
// the watcher is there before any engine code runs.
[[gnu::section(".preinit_array"), gnu::used]] static void (*const earliest)(int, char**, char**) =
    [](int, char**, char**) { rt::earlyEntry(); };
#endif
