// trace_bench.cpp: the cost of a diagnostic record, with tracing off and on, and sent to a handler.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "peloNativeBridge.h"
#include "runtime/status.h"

namespace {

void writeTwoRecords(long& id) {
    pnb::dmsg(1, "Call to xnbGetIntField() for object \"%s\", field \"%s\"\n", "Order#17", "quantity");
    pnb::dmsg(2, "Waiting for response to outstanding request (id==%d) from Java code\n", static_cast<int>(++id));
}

// Run with PELO_TRACE_FILE unset for the "off" figure, and with
// PELO_TRACE_FILE=/dev/null for the cost of formatting and writing.
void BM_TraceRecord(benchmark::State& state) {
    long id = 0;
    for (auto _ : state) writeTwoRecords(id);
    state.SetItemsProcessed(state.iterations() * 2);
    state.SetLabel(getenv("PELO_TRACE_FILE") ? "tracing on" : "tracing off");
}
BENCHMARK(BM_TraceRecord);

// What the library adds to the application's own logger: formatting and
// the hand-over, from one thread and from several at once.
// The handler's own work stays on its thread, so what is shared is the
// library's alone.
thread_local long handedOver = 0;
void countRecord(void*, int, const char*) { ++handedOver; }

void BM_TraceRecordToHandler(benchmark::State& state) {
    if (state.thread_index() == 0) xnbSetTraceHandler(countRecord, nullptr);
    long id = 0;
    for (auto _ : state) writeTwoRecords(id);
    if (state.thread_index() == 0) xnbSetTraceHandler(nullptr, nullptr);
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_TraceRecordToHandler)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
