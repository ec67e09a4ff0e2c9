// trace.cpp: the trace service, appending each record as one line to PELO_TRACE_FILE.
//
// A line is the time (UTC, to the microsecond), the thread's id and the
// record: "2025-01-31T09:15:02.123456Z [4711] XNBRCLBF: Call to ...".
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "append_line.h"
#include "peloPlatform.h"

namespace {

enum TraceState : int { traceUnread = 0, traceOff = 1, traceOn = 2 };

// Most processes never trace: once the environment has been read, a dropped
// record costs one relaxed load.  Everything else is published by
// pthread_once, which every path that uses traceFd goes through.
std::atomic<int> traceState{traceUnread};
pthread_once_t traceOnce = PTHREAD_ONCE_INIT;
int traceFd = -1;

void openTraceFile() {
    traceFd = peloPlatform::openAppendLog(getenv("PELO_TRACE_FILE"));
    traceState.store(traceFd >= 0 ? traceOn : traceOff, std::memory_order_relaxed);
}

bool traceKept() {
    if (traceState.load(std::memory_order_relaxed) == traceOff) return false;
    pthread_once(&traceOnce, openTraceFile);
    return traceFd >= 0;
}

// When and on which thread: the kernel's thread id, the one ps, top and
// debuggers show.  The text holds no '%', so it can lead a format.
size_t formatPrefix(char* out, size_t size) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    size_t length = strftime(out, size, "%Y-%m-%dT%H:%M:%S", &utc);
    int more =
        snprintf(out + length, size - length, ".%06ldZ [%ld] ", now.tv_nsec / 1000L, static_cast<long>(gettid()));
    return more > 0 ? length + static_cast<size_t>(more) : length;
}

}  // namespace

extern "C" PELO_PLATFORM_API int traceWrite(const char* header, const char* text) {
    if (!traceKept()) return 0;
    if (header == nullptr) header = "%s";
    // The prefix and the header make one format, so the line still leaves
    // in a single write.
    char local[256];
    size_t headerLength = strlen(header);
    size_t prefixLength = formatPrefix(local, sizeof local);
    char* format = local;
    if (prefixLength + headerLength + 1 > sizeof local) {
        format = static_cast<char*>(malloc(prefixLength + headerLength + 1));
        if (format == nullptr) return -1;
        memcpy(format, local, prefixLength);
    }
    memcpy(format + prefixLength, header, headerLength + 1);
    int result = peloPlatform::appendLine(traceFd, format, text != nullptr ? text : "(null)");
    if (format != local) free(format);
    return result;
}

extern "C" PELO_PLATFORM_API int traceIsActive(void) { return traceKept() ? 1 : 0; }
