// trace.cpp: the trace service, appending each record as one line to PELO_TRACE_FILE.
#include <atomic>
#include <cstdlib>
#include <pthread.h>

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

}  // namespace

extern "C" PELO_PLATFORM_API int traceWrite(const char* header, const char* text) {
    if (!traceKept()) return 0;
    return peloPlatform::appendLine(traceFd, header != nullptr ? header : "%s",
                                    text != nullptr ? text : "(null)");
}

extern "C" PELO_PLATFORM_API int traceIsActive(void) { return traceKept() ? 1 : 0; }
