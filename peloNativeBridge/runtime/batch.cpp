// batch.cpp: a thread's requests sent one after the other and answered together.
#include "runtime/batch.h"

#include <new>

#include "runtime/memory.h"
#include "runtime/status.h"

namespace pnb {

namespace {

// One queued request: its reader, which its record's payload step points
// at, so an entry never moves while its request is out.
struct QueuedEntry {
    AnswerReader reader;
    // Null once its answer has been waited for; then its status and text.
    OutstandingRequest* sent;
    int status;
    char* text;
};

// The calling thread's last error text, copied for an outcome; null when it has none.
char* copyOfLastError() {
    const char* text = xnbGetLastErrorMessage();
    return text ? PNB_STRDUP(text) : nullptr;
}

// With its record (at most 112 bytes), within the documented 192 bytes
// per queued request.
static_assert(sizeof(QueuedEntry) <= 80);

// Entries come in blocks of this many, so a batch of n requests takes
// n records and n / kEntriesPerBlock blocks from the allocator.
constexpr uint32_t kEntriesPerBlock = 64;

struct EntryBlock {
    EntryBlock* next;
    uint32_t used;
    alignas(QueuedEntry) unsigned char room[kEntriesPerBlock * sizeof(QueuedEntry)];

    QueuedEntry* at(uint32_t i) { return std::launder(reinterpret_cast<QueuedEntry*>(room) + i); }
};

struct OpenBatch {
    // One deadline for the whole batch, from its start.
    RequestDeadline due;
    EntryBlock* first;
    EntryBlock* last;
    uint64_t count;
};

// The calling thread's open batch, or null.
thread_local OpenBatch* openBatch = nullptr;

// Room for one more entry at the end; null, with the last error text set,
// when no block can be had.
QueuedEntry* reserveEntry(OpenBatch& batch, int* status) {
    if (!batch.last || batch.last->used == kEntriesPerBlock) {
        EntryBlock* block = nullptr;
        if ((*status = PNB_ALLOCATE(block, malloc, sizeof(EntryBlock)))) return nullptr;
        block->next = nullptr;
        block->used = 0;
        (batch.last ? batch.last->next : batch.first) = block;
        batch.last = block;
    }
    return batch.last->at(batch.last->used);
}

void freeBatch(OpenBatch* batch) {
    while (EntryBlock* block = batch->first) {
        batch->first = block->next;
        PNB_FREE(block);
    }
    PNB_FREE(batch);
}

}  // namespace

bool batchOpen() { return openBatch != nullptr; }

int exchangeQueueable(const char* target, const char* member, uint16_t code, PayloadStep writePayload,
                      const AnswerReader& reader) {
    OpenBatch* batch = openBatch;
    if (!batch) {
        AnswerReader own = reader;
        int rc = member ? exchangeOnMember(target, member, code, writePayload, own)
                        : exchangeOn(target, code, writePayload, own);
        return rc == 0 ? own.finish() : rc;
    }
    int rc = 0;
    QueuedEntry* entry = reserveEntry(*batch, &rc);
    if (!entry) return rc;
    new (entry) QueuedEntry{reader, nullptr, 0, nullptr};
    if ((rc = sendWithoutWaiting(target, member, code, batch->due, writePayload, entry->reader, &entry->sent))) {
        return rc;
    }
    ++batch->last->used;
    ++batch->count;
    return XNB_STATUS_QUEUED;
}

}  // namespace pnb

extern "C" XNB_API int xnbBatchBegin(void) {
    pnb::initializeProcess();
    pnb::dmsg(1, "Call to %s()\n", __func__);
    if (pnb::openBatch) {
        return pnb::failWith(XNB_STATUS_BAD_ARGUMENT,
                             "%s(): this thread has a batch open already; xnbBatchRun() ends it", __func__);
    }
    pnb::OpenBatch* batch = nullptr;
    if (int rc = PNB_ALLOCATE(batch, malloc, sizeof(pnb::OpenBatch))) return rc;
    *batch = {pnb::requestDeadline(), nullptr, nullptr, 0};
    pnb::openBatch = batch;
    return 0;
}

extern "C" XNB_API int xnbBatchRun(XnbBatchOutcome* outcomes, uint64_t count) {
    pnb::initializeProcess();
    pnb::OpenBatch* batch = pnb::openBatch;
    pnb::dmsg(1, "Call to %s() for %llu requests\n", __func__,
              static_cast<unsigned long long>(batch ? batch->count : 0));
    if (!batch) return pnb::failWith(XNB_STATUS_BAD_ARGUMENT, "%s(): this thread has no batch open", __func__);
    if (count > 0 && !outcomes) {
        return pnb::failWith(XNB_STATUS_BAD_ARGUMENT, "%s(): the outcomes are null for a count of %llu", __func__,
                             static_cast<unsigned long long>(count));
    }
    // Requests made from here on, the clean-up's among them, run at once.
    pnb::openBatch = nullptr;
    // A failure here has ended the connection: each request then gives 28,
    // or 29 once the deadline has passed.
    if (batch->count > 0) pnb::sendUnsentRequests(batch->due);
    // The last request is waited for first: the answers mostly come in the
    // order the requests went, so by the time the last has come the others
    // are in too, and the thread parks about once per batch rather than
    // once per answer.
    if (batch->count > 0) {
        pnb::EntryBlock* last = batch->last;
        pnb::QueuedEntry* entry = last->at(last->used - 1);
        entry->status = pnb::awaitSent(entry->sent, batch->due);
        entry->text = entry->status != 0 ? pnb::copyOfLastError() : nullptr;
        entry->sent = nullptr;
    }
    int first = 0;
    pnb::Owned<char> firstText;
    uint64_t index = 0;
    for (pnb::EntryBlock* block = batch->first; block; block = block->next) {
        for (uint32_t i = 0; i < block->used; ++i, ++index) {
            pnb::QueuedEntry* entry = block->at(i);
            if (entry->sent) {
                entry->status = pnb::awaitSent(entry->sent, batch->due);
                entry->text = entry->status != 0 ? pnb::copyOfLastError() : nullptr;
            }
            int rc = entry->status;
            pnb::Owned<char> text(entry->text);
            if (rc == 0 && (rc = entry->reader.finish()) != 0) text.reset(pnb::copyOfLastError());
            if (rc != 0 && first == 0) {
                first = rc;
                if (text) firstText.reset(PNB_STRDUP(text.get()));
            }
            if (index < count) outcomes[index] = {rc, text.release()};
        }
    }
    pnb::freeBatch(batch);
    if (first != 0 && firstText) pnb::preserveErrorInfo("%s", firstText.get());
    return first;
}
