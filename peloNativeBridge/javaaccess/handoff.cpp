// handoff.cpp: returned object names wait in the thread's record until the caller gives storage.
#include "javaaccess/handoff.h"

#include <cstring>

#include "runtime/memory.h"
#include "runtime/status.h"
#include "runtime/wire.h"

namespace pnb {

namespace {

bool isNullName(const char* name) { return std::strcmp(name, "null") == 0; }

void freeNames(char** names, int32_t count) {
    for (int32_t i = 0; i < count; ++i) PNB_FREE(names[i]);
    PNB_FREE(names);
}

// A replaced hand-off is never delivered; freeing it now keeps a caller
// that never unloads from growing its record without bound.
void dropPending(ThreadRecord* record) {
    PNB_FREE(record->allocaName);
    if (record->allocaNames) freeNames(record->allocaNames, record->allocaNameCount);
    record->allocaDestination = nullptr;
    record->allocaName = nullptr;
    record->allocaNames = nullptr;
    record->allocaNameCount = 0;
}

// Reads count names, keeps the first keep of them (keep <= count) and
// leaves them pending; the rest are read only to stay in step.
int readNamesForAlloca(char** destination, int32_t count, int32_t keep) {
    // One slot more than kept, so an empty list is still a real block.
    char** names = nullptr;
    if (int rc = PNB_ALLOCATE(names, malloc, (static_cast<size_t>(keep) + 1) * sizeof(char*))) return rc;
    for (int32_t i = 0; i < count; ++i) {
        char* name = nullptr;
        if (int rc = readUTF(&name)) {
            freeNames(names, i < keep ? i : keep);
            return rc;
        }
        if (i < keep) {
            names[i] = name;
        } else {
            PNB_FREE(name);
        }
    }
    ThreadRecord* record = getThreadLocalStorage();
    dropPending(record);
    record->allocaDestination = destination;
    record->allocaNames = names;
    record->allocaNameCount = keep;
    return 0;
}

}  // namespace

int readObjectNameForAlloca(char** destination) {
    char* name = nullptr;
    if (int rc = readUTF(&name)) return rc;
    if (isNullName(name)) {
        PNB_FREE(name);
        name = nullptr;
        *destination = nullptr;
    }
    ThreadRecord* record = getThreadLocalStorage();
    dropPending(record);
    record->allocaDestination = destination;
    record->allocaName = name;
    return 0;
}

int readObjectNamesForAlloca(char** destination) {
    int32_t count;
    if (int rc = readInt(&count)) return rc;
    // Nothing after a negative count can be trusted.
    if (count < 0) {
        return failWith(XNB_STATUS_INTERNAL_ERROR, "Received an object name count of %ld, below 0",
                        static_cast<long>(count));
    }
    return readNamesForAlloca(destination, count, count);
}

int readObjectNamesForAlloca(char** destination, int32_t maxCount, int32_t* received) {
    int32_t count;
    if (int rc = readInt(&count)) return rc;
    *received = count;
    // No names follow a negative count; the caller decides what it means.
    if (count < 0) return 0;
    int32_t keep = count < maxCount ? count : (maxCount > 0 ? maxCount : 0);
    return readNamesForAlloca(destination, count, keep);
}

int readObjectNameAsOwn(char** destination) {
    char* name = nullptr;
    if (int rc = readUTF(&name)) return rc;
    if (isNullName(name)) {
        PNB_FREE(name);
        name = nullptr;
    }
    *destination = name;
    return 0;
}

void discardPendingNames() {
    if (ThreadRecord* record = findThreadLocalStorage()) dropPending(record);
}

}  // namespace pnb

using pnb::ThreadRecord;

extern "C" XNB_API int xnbSaveStatus(int status) {
    ThreadRecord* record = pnb::getThreadLocalStorage();
    record->savedStatus = status;
    if (status != 0) return 0;
    return record->allocaName || record->allocaNames ? 1 : 0;
}

extern "C" XNB_API uint64_t xnbGetAllocaLen(void) {
    ThreadRecord* record = pnb::findThreadLocalStorage();
    if (!record) return 0;
    if (record->allocaName) return std::strlen(record->allocaName) + 1;
    uint64_t length = 0;
    for (int32_t i = 0; record->allocaNames && i < record->allocaNameCount; ++i) {
        const char* name = record->allocaNames[i];
        if (!pnb::isNullName(name)) length += std::strlen(name) + 1;
    }
    return length;
}

extern "C" XNB_API int xnbUnloadAlloca(void* storage) {
    // Without storage the names stay pending, so a retry can still have them.
    if (!storage) return XNB_STATUS_NO_STORAGE;
    ThreadRecord* record = pnb::getThreadLocalStorage();
    char* next = static_cast<char*>(storage);
    if (record->allocaName) {
        size_t size = std::strlen(record->allocaName) + 1;
        std::memcpy(next, record->allocaName, size);
        *record->allocaDestination = next;
        record->allocaDestination = nullptr;
        PNB_FREE(record->allocaName);
        record->allocaName = nullptr;
        pnb::dmsg(1, "Returning object name \"%s\"\n", next);
        return 0;
    }
    pnb::dmsg(1, "Returning %ld object names\n", static_cast<long>(record->allocaNameCount));
    for (int32_t i = 0; record->allocaNames && i < record->allocaNameCount; ++i) {
        char* name = record->allocaNames[i];
        if (pnb::isNullName(name)) {
            pnb::dmsg(1, " name %d is null\n", i);
            record->allocaDestination[i] = nullptr;
        } else {
            size_t size = std::strlen(name) + 1;
            std::memcpy(next, name, size);
            record->allocaDestination[i] = next;
            pnb::dmsg(1, " name %d: \"%s\"\n", i, next);
            next += size;
        }
        PNB_FREE(name);
    }
    PNB_FREE(record->allocaNames);
    record->allocaDestination = nullptr;
    record->allocaNames = nullptr;
    record->allocaNameCount = 0;
    return 0;
}

extern "C" XNB_API int xnbGetLastStatus(void) {
    ThreadRecord* record = pnb::findThreadLocalStorage();
    return record ? record->savedStatus : 0;
}
