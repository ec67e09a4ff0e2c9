// trace_bench.cpp: the cost of a diagnostic record, with tracing off and on.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "runtime/status.h"

namespace {

// Run with PELO_TRACE_FILE unset for the "off" figure, and with
// PELO_TRACE_FILE=/dev/null for the cost of formatting and writing.
void BM_TraceRecord(benchmark::State& state) {
    long id = 0;
    for (auto _ : state) {
        pnb::dmsg(1, "Call to xnbGetIntField() for object \"%s\", field \"%s\"\n", "Order#17", "quantity");
        pnb::dmsg(2, "Waiting for response to outstanding request (id==%d) from Java code\n",
                  static_cast<int>(++id));
    }
    state.SetItemsProcessed(state.iterations() * 2);
    state.SetLabel(getenv("PELO_TRACE_FILE") ? "tracing on" : "tracing off");
}
BENCHMARK(BM_TraceRecord);

}  // namespace

BENCHMARK_MAIN();
