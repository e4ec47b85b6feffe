/* Engine boundary of the scan harness.
 *
 * A scanning engine is a shared library (tavi_kor.DLL on Windows,
 * libtavi_kor.so elsewhere) that exports exactly these two functions by
 * name. The harness binds both when the process is loaded, so a library that
 * lacks either one stops the process before any harness code runs.
 *
 * Engine makers define TAVIKOR_BUILDING while compiling the library.
 *
 * The contract:
 * - Threads and order: one thread calls the engine, the harness's scan
 *   thread. TAVIKOR_Version is called once, first; then ScanSingleFile once
 *   per file, one call at a time. There is no teardown call: the process
 *   ends after the last file (the engine's own exit handlers run on a normal
 *   end, none after a fatal stop). An engine may start threads of its own.
 * - Returned texts: the engine's, valid until its next call; the harness
 *   only reads them, never keeps or frees them.
 * - Exceptions: none may leave either call. A C++ exception (or any other
 *   unwinding of the engine's own) that escapes the engine ends the process
 *   by its signal, without a line for the file; catch everything inside.
 * - Signals and faults: an engine may install handlers of its own and
 *   handle the signals and faults it expects (probes, a run-time's own
 *   recoveries); a signal that a handler of the process takes goes to it
 *   untouched. A processor fault that nothing handles is the harness's: it
 *   ends the run with the harness's report and number. Blocking or ignoring
 *   a fault signal does not survive a fault (the system then takes the
 *   default action, which the harness reports). On Windows the same holds
 *   for the engine's exception handlers.
 * - Standard output is the harness's: an engine must not write to it, close
 *   it or replace it (its lines would land between the harness's, without
 *   their CR LF). Standard error is free for the engine's messages; after a
 *   fatal stop the harness writes its crash record and module map there.
 * - Texts: a version or verdict text should hold no control bytes (0x01 to
 *   0x1F, 0x7F) and no backslash: the harness prints each such byte as
 *   "\x" and two hex digits, as it prints names, so that a text built
 *   from a sample's bytes can never forge a line.
 * - Special files: the harness hands over every entry that is not a
 *   directory, FIFOs, sockets and devices included. An engine must not
 *   block on them (open with O_NONBLOCK, or judge them by type).
 * - Names: the entry's bytes as the system lists them, without a folder.
 *   On Windows, in the ANSI code page (the "A" calls); on Linux and other
 *   POSIX systems, the file system's own bytes, any but '/' and NUL (often
 *   UTF-8, but nothing is converted), so that open(name) finds the file.
 */
#ifndef TAVI_KOR_H
#define TAVI_KOR_H

#include <stdint.h>

/* The version of this header and of the engine kit that ships it, for
 * engines that build against more than one: TAVIKOR_VERSION is
 * major * 10000 + minor * 100 + patch. */
#define TAVIKOR_VERSION_MAJOR 0
#define TAVIKOR_VERSION_MINOR 1
#define TAVIKOR_VERSION_PATCH 0
#define TAVIKOR_VERSION \
  (TAVIKOR_VERSION_MAJOR * 10000 + TAVIKOR_VERSION_MINOR * 100 + TAVIKOR_VERSION_PATCH)

/* stdcall on 32-bit Windows, the platform's default convention elsewhere. */
#if defined(_WIN32) && !defined(_WIN64)
#define TAVIKOR_CALL __stdcall
#else
#define TAVIKOR_CALL
#endif

#if defined(_WIN32)
#if defined(TAVIKOR_BUILDING)
#define TAVIKOR_API __declspec(dllexport)
#else
#define TAVIKOR_API __declspec(dllimport)
#endif
#else
#define TAVIKOR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Returns the engine's version text, NUL-terminated, or null. The text must
 * stay valid until the next call into the engine. */
TAVIKOR_API const char* TAVIKOR_CALL TAVIKOR_Version(void);

/* Scans one file and returns the verdict text, NUL-terminated, or null.
 * `name` is a file name relative to the current directory, at most 255 bytes,
 * as the contract's "Names" says (in the ANSI code page on Windows, the file
 * system's own bytes elsewhere). `mode` is always 1. The text must stay
 * valid until the next call into the engine; the caller never releases it. */
TAVIKOR_API const char* TAVIKOR_CALL ScanSingleFile(const char* name, int32_t mode);

#ifdef __cplusplus
}
#endif

#endif /* TAVI_KOR_H */
