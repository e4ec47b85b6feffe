#include "process.h"
#include "scan_run.h"

int main() { rt::processEntry(harness::scanRun); }
