// trace_handler.cpp: the application's trace handler, which takes trace records instead of the trace service.
#include "runtime/trace_handler.h"

#include <pthread.h>
#include <sched.h>

#include "peloNativeBridge.h"
#include "runtime/locks.h"
#include "runtime/status.h"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace pnb {

std::atomic<bool> traceHandlerSet{false};

namespace {

// Two slots, so that a record never takes a lock: a writer enters the
// active slot and reads the handler there, while a replacement fills the
// other slot, makes it the active one, and then waits until the old slot
// is empty before it returns and the old user may be released.  A writer
// that entered a slot just as it stopped being active sees so on its
// second look and tries again.  All of it is sequentially consistent: the
// replacement's look at a slot's count and a writer's entry must be seen
// in one order by both.
//
// A slot counts its writers in shards, threads spread over them, so threads
// writing records at once do not all change one cache line.
constexpr int kWriterShards = 16;
struct alignas(64) WriterShard {
    std::atomic<int> writers{0};
};
struct TraceSlot {
    XnbTraceHandler handler = nullptr;
    void* user = nullptr;
    WriterShard shards[kWriterShards];
};
TraceSlot traceSlots[2];
std::atomic<unsigned> nextWriterShard{0};
thread_local int writerShard = -1;
std::atomic<int> activeTraceSlot{0};
// Replacements one at a time: each must find the slot it fills empty.
Lock traceHandlerLock{LockRank::traceHandler};
// The handler runs on this thread now; a record it causes would recurse.
thread_local bool insideTraceHandler = false;

void waitUntilEmpty(const TraceSlot& slot) {
    for (const WriterShard& shard : slot.shards) {
        while (shard.writers.load() != 0) sched_yield();
    }
}

std::atomic<int>& writersOf(TraceSlot& slot) {
    if (writerShard < 0) writerShard = static_cast<int>(nextWriterShard.fetch_add(1) % kWriterShards);
    return slot.shards[writerShard].writers;
}

// A writer's place in a slot, for as long as it uses the slot's handler.
class SlotEntry {
public:
    SlotEntry() {
        for (;;) {
            int index = activeTraceSlot.load();
            slot_ = &traceSlots[index];
            writers_ = &writersOf(*slot_);
            writers_->fetch_add(1);
            if (activeTraceSlot.load() == index) return;
            writers_->fetch_sub(1);
        }
    }
    ~SlotEntry() { writers_->fetch_sub(1); }
    SlotEntry(const SlotEntry&) = delete;
    SlotEntry& operator=(const SlotEntry&) = delete;
    const TraceSlot& slot() const { return *slot_; }

private:
    TraceSlot* slot_;
    std::atomic<int>* writers_;
};

class InsideHandler {
public:
    InsideHandler() { insideTraceHandler = true; }
    ~InsideHandler() { insideTraceHandler = false; }
    InsideHandler(const InsideHandler&) = delete;
    InsideHandler& operator=(const InsideHandler&) = delete;
};

}  // namespace

bool sendToTraceHandler(int level, const char* record) {
    if (insideTraceHandler) return true;
    SlotEntry entry;
    const TraceSlot& slot = entry.slot();
    if (slot.handler == nullptr) return false;
    InsideHandler inside;
    // An exception from the application's handler has nowhere to go: the
    // record's writer may be any function of the library, or a C caller.
    try {
        slot.handler(slot.user, level, record);
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;  // a handler that ends its thread: the guards above still leave the slot
#endif
    } catch (...) {}
    return true;
}

}  // namespace pnb

extern "C" XNB_API int xnbSetTraceHandler(XnbTraceHandler handler, void* user) {
    using namespace pnb;
    if (insideTraceHandler) {
        return failWith(XNB_STATUS_BAD_ARGUMENT, "xnbSetTraceHandler() cannot be called from a trace handler");
    }
    {
        ScopedLock lock(traceHandlerLock);
        int current = activeTraceSlot.load();
        TraceSlot& next = traceSlots[1 - current];
        // Only writers that found it inactive on their second look can be
        // in it now, and they are leaving.
        waitUntilEmpty(next);
        next.handler = handler;
        next.user = user;
        activeTraceSlot.store(1 - current);
        traceHandlerSet.store(handler != nullptr);
        waitUntilEmpty(traceSlots[current]);
    }
    dmsg(1, "Call to %s(), records now go to %s\n", __func__,
         handler ? "the application's handler" : "the trace service");
    return 0;
}
