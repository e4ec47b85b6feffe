// An engine that embeds Python 3 (libpython): the interpreter starts in the
// version call and stays for the run. Python's own floating-point code
// expects the exceptions masked (1e308 * 10 is inf, not a fault), so every
// call into Python runs with the masked defaults, and the harness's control
// words are restored when the call returns.
//
// A scan answers "OK" for a file without a command. A file whose content
// starts with "TE:" holds a command on its first line:
//   TE:C-FAULT     stores to address 16 from the engine's C code while the
//                  interpreter runs
//   TE:EXCEPTION   Python code raises ValueError and catches it: "caught
//                  ValueError: <message>"
//   TE:FLOAT       Python computes 1e308 * 10 and inf - inf: "inf nan"
//
// With PYTHONFAULTHANDLER set in the environment, the interpreter's fault
// handler is installed at its start, as Python programs have it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "tavi_kor.h"

static char verdict[512];

struct FpuControl {
  uint32_t mxcsr;
  uint16_t x87;
};

static void enterPython(struct FpuControl* saved) {
  __asm__ volatile("stmxcsr %0" : "=m"(saved->mxcsr));
  __asm__ volatile("fnstcw %0" : "=m"(saved->x87));
  static const uint32_t kMxcsr = 0x1F80;
  static const uint16_t kX87 = 0x037F;
  __asm__ volatile("ldmxcsr %0" : : "m"(kMxcsr));
  __asm__ volatile("fldcw %0" : : "m"(kX87));
}

static void leavePython(const struct FpuControl* saved) {
  __asm__ volatile("fnclex");
  __asm__ volatile("fldcw %0" : : "m"(saved->x87));
  __asm__ volatile("ldmxcsr %0" : : "m"(saved->mxcsr));
}

// Runs `code` in the interpreter's main module and copies the text of its
// variable "verdict".
static const char* runPython(const char* code) {
  PyObject* module = PyImport_AddModule("__main__");
  PyObject* globals = module != NULL ? PyModule_GetDict(module) : NULL;
  if (globals == NULL) return "no main module";
  PyObject* result = PyRun_String(code, Py_file_input, globals, globals);
  if (result == NULL) {
    PyErr_Clear();
    return "uncaught exception";
  }
  Py_DECREF(result);
  PyObject* text = PyDict_GetItemString(globals, "verdict");
  const char* bytes = text != NULL ? PyUnicode_AsUTF8(text) : NULL;
  if (bytes == NULL) {
    PyErr_Clear();
    return "no verdict";
  }
  snprintf(verdict, sizeof verdict, "%s", bytes);
  return verdict;
}

// The address that the faulting store writes, out of the compiler's sight.
static volatile uintptr_t faultAddress = 16;

static void storeToAddress16(void) { *(volatile int*)faultAddress = 1; }

static const char* scan(const char* name) {
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "unreadable";
  char content[256];
  ssize_t n = read(fd, content, sizeof content - 1);
  close(fd);
  content[n > 0 ? n : 0] = '\0';
  if (strncmp(content, "TE:", 3) != 0) return "OK";
  const char* command = content + 3;
  content[strcspn(content, "\n")] = '\0';
  if (strcmp(command, "C-FAULT") == 0) {
    storeToAddress16();
    return "fault went by";
  }
  if (strcmp(command, "EXCEPTION") == 0) {
    return runPython(
        "try:\n"
        "    int('not a number')\n"
        "except ValueError as error:\n"
        "    verdict = 'caught ValueError: ' + str(error)\n");
  }
  if (strcmp(command, "FLOAT") == 0) {
    return runPython(
        "big = 1e308 * 10\n"
        "verdict = '%r %r' % (big, big - big)\n");
  }
  return "unknown command";
}

TAVIKOR_API const char* TAVIKOR_CALL TAVIKOR_Version(void) {
  struct FpuControl saved;
  enterPython(&saved);
  Py_Initialize();
  leavePython(&saved);
  return "Python engine 1.0";
}

TAVIKOR_API const char* TAVIKOR_CALL ScanSingleFile(const char* name, int32_t mode) {
  if (mode != 1) return "bad mode";
  struct FpuControl saved;
  enterPython(&saved);
  const char* text = scan(name);
  leavePython(&saved);
  return text;
}
