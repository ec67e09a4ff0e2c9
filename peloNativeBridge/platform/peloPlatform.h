/* peloPlatform.h: the platform services libpeloNativeBridge relies on.
 *
 * libpeloPlatform.so holds stand-ins for them; a real platform replaces
 * that library with one exporting the same symbols.
 */
#ifndef PELO_PLATFORM_H
#define PELO_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#define PELO_PLATFORM_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Trace service ----
 * Records one diagnostic: header is a printf format with one "%s", text
 * its argument.  Set PELO_TRACE_FILE to a path (or "-" for standard error)
 * to keep the records; unset, they are dropped.  Writing never waits: a
 * FIFO nobody reads keeps nothing, and a full one drops records. */
PELO_PLATFORM_API int traceWrite(const char* header, const char* text);
/* Nonzero when traceWrite() keeps records, so callers can skip formatting
 * a record nobody reads.  Optional for a platform: weak here, so a
 * platform without it links and the library then treats tracing as on. */
PELO_PLATFORM_API int traceIsActive(void) __attribute__((weak));

/* ---- Process-environment service ----
 * Every call concerns the calling thread.  The areas are opaque to the
 * caller; these are their sizes. */
#define KIV_WORK_AREA_SIZE 64
#define KIV_STATUS_AREA_SIZE 16
/* 0 when the calling thread is now registered.  The registration is named
 * by what kivSetup() wrote into registrationArea: keep that area as it is
 * until the registration's kivUnset(). */
PELO_PLATFORM_API int kivSetup(uint16_t mode, void* workArea, void* registrationArea, void* statusArea);
PELO_PLATFORM_API int kivSetUserTag(const char* tag, void* statusArea);
/* Nonzero (the stand-in logs "unset names no live registration") when the
 * area names no live registration of the calling thread. */
PELO_PLATFORM_API int kivUnset(void* registrationArea, void* statusArea);

/* ---- File-location service ----
 * Writes the directory for key, ending in "/", into the 512-byte buffer
 * and returns 0; nonzero when it has none. */
#define FILE_LOCATION_BUFFER_SIZE 512
PELO_PLATFORM_API int queryFileLocation(const char* key, char* buffer, void* statusArea);

/* ---- Dynamic loading ---- */
PELO_PLATFORM_API void* loaderOpen(const char* file, int flags);
PELO_PLATFORM_API void* loaderLookup(void* handle, const char* symbol);
PELO_PLATFORM_API const char* loaderError(void);

/* ---- Memory-debugging allocator ----
 * Each block remembers the file and line that allocated it.  Failures
 * return NULL with errno set. */
PELO_PLATFORM_API void* pelomemdebug_malloc(size_t size, const char* file, int line);
PELO_PLATFORM_API void pelomemdebug_free(void* block, const char* file, int line);
PELO_PLATFORM_API char* pelomemdebug_strdup(const char* text, const char* file, int line);
/* Test facilities: blocks allocated and not yet freed; and, after n more
 * successful allocations, fail every allocation with ENOMEM (n < 0 turns
 * failing off). */
PELO_PLATFORM_API uint64_t pelomemdebug_outstanding(void);
PELO_PLATFORM_API void pelomemdebug_fail_after(int64_t n);

#ifdef __cplusplus
}
#endif

#endif /* PELO_PLATFORM_H */
