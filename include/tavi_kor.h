/* Engine boundary of the scan harness.
 *
 * A scanning engine is a shared library (tavi_kor.DLL on Windows,
 * libtavi_kor.so elsewhere) that exports exactly these two functions by
 * name. The harness binds both when the process is loaded, so a library that
 * lacks either one stops the process before any harness code runs.
 *
 * Engine makers define TAVIKOR_BUILDING while compiling the library.
 */
#ifndef TAVI_KOR_H
#define TAVI_KOR_H

#include <stdint.h>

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
 * in the system's ANSI code page. `mode` is always 1. The text must stay
 * valid until the next call into the engine; the caller never releases it. */
TAVIKOR_API const char* TAVIKOR_CALL ScanSingleFile(const char* name, int32_t mode);

#ifdef __cplusplus
}
#endif

#endif /* TAVI_KOR_H */
