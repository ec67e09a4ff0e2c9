// trace_handler.h: the application's trace handler, which takes trace records instead of the trace service.
#pragma once

#include <atomic>

namespace pnb {

extern std::atomic<bool> traceHandlerSet;

// Whether records should be formatted for a handler: one relaxed load, so
// a process that neither traces nor hooks pays nothing more for a record.
inline bool traceHandlerIsSet() { return traceHandlerSet.load(std::memory_order_relaxed); }

// Hands one formatted record to the application's handler.  False when
// there is none (it was removed meanwhile): the record is then the trace
// service's.  A record written from inside a handler is dropped (true).
bool sendToTraceHandler(int level, const char* record);

}  // namespace pnb
