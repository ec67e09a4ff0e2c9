// exchange.cpp: request ids, waiting for responses, the socket-reading thread, the envelope.
#include "runtime/exchange.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "nativefunctions/invocation.h"
#include "peloPlatform.h"
#include "runtime/connection.h"
#include "runtime/memory.h"
#include "runtime/status.h"
#include "runtime/wire.h"

namespace pnb {

pthread_mutex_t nativeBridgeLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t responseReadingCompleteCV = PTHREAD_COND_INITIALIZER;
pthread_cond_t readThreadRunningCV = PTHREAD_COND_INITIALIZER;
int readThreadRunning = 0;

BridgeLock::BridgeLock() {
    if (pthread_mutex_lock(&nativeBridgeLock) != 0) abort();
}

BridgeLock::~BridgeLock() {
    if (pthread_mutex_unlock(&nativeBridgeLock) != 0) abort();
}

namespace {

struct OutstandingRequest {
    int requestId;
    int responseArrived;
    int status;
    char* errorMessage;
    OutstandingRequest* next;
    // Its own condition, so an arrival wakes only its waiter instead of
    // every thread with a request in flight.
    pthread_cond_t arrived;
};

// All guarded by nativeBridgeLock.
int requestIdCounter = 0;
int doneReadingResponseFlag = 0;
bool streamOutOfStep = false;
OutstandingRequest* outstandingRequestQueue = nullptr;
OutstandingRequest* outstandingRequestTail = nullptr;

OutstandingRequest* enqueueOutstandingRequest(int requestId) {
    auto* record = static_cast<OutstandingRequest*>(PNB_MALLOC(sizeof(OutstandingRequest)));
    if (!record) return nullptr;
    *record = OutstandingRequest{requestId, 0, 0, nullptr, nullptr, PTHREAD_COND_INITIALIZER};
    if (outstandingRequestTail) {
        outstandingRequestTail->next = record;
    } else {
        outstandingRequestQueue = record;
    }
    outstandingRequestTail = record;
    return record;
}

OutstandingRequest* dequeueOutstandingRequest(int requestId) {
    OutstandingRequest* previous = nullptr;
    for (OutstandingRequest* r = outstandingRequestQueue; r; previous = r, r = r->next) {
        if (r->requestId != requestId) continue;
        (previous ? previous->next : outstandingRequestQueue) = r->next;
        if (outstandingRequestTail == r) outstandingRequestTail = previous;
        r->next = nullptr;
        return r;
    }
    return nullptr;
}

void readThreadCancellationCleanup(bool registered) {
    dmsg(1, "Native bridge socket reading thread was cancelled or is ending\n");
    if (registered) {
        unsigned char registration[KIV_WORK_AREA_SIZE] = {};
        unsigned char status[KIV_STATUS_AREA_SIZE] = {};
        kivUnset(registration, status);
    }
}

int exchangeWith(bool checkTarget, const char* target, uint16_t code, PayloadStep writePayload,
                 PayloadStep readPayload) {
    if (int rc = createDefaultConnection()) return rc;
    if (checkTarget) {
        if (int rc = checkNullObject(target)) return rc;
    }
    int status = 0;
    {
        BridgeLock lock;
        int requestId = allocateRequestId();
        beginPacket();
        int rc = writeByte(kPacketRequest);
        if (rc == 0) rc = writeInt(requestId);
        if (rc == 0) rc = writeShort(code);
        if (rc == 0) rc = writePayload();
        if (rc == 0) rc = endPacket();
        if (rc != 0) {
            abandonPacket();
            return rc;
        }
        if (int waited = waitForResult(requestId, &status)) return waited;
    }
    if (status != 0) return status;
    int readStatus = readPayload();
    if (readStatus != 0) markStreamOutOfStep();
    int doneStatus = doneReadingResponse();
    return readStatus != 0 ? readStatus : doneStatus;
}

}  // namespace

int allocateRequestId() { return requestIdCounter++; }

int waitForResult(int requestId, int* status) {
    OutstandingRequest* record = enqueueOutstandingRequest(requestId);
    if (!record) return errorInSystemCall("malloc", errno);
    while (!record->responseArrived) {
        dmsg(2, "Waiting for response to outstanding request (id==%d) from Java code\n", requestId);
        if (int rc = pthread_cond_wait(&record->arrived, &nativeBridgeLock)) {
            return errorInSystemCall("pthread_cond_wait", rc);
        }
    }
    if (record->status != 0) {
        preserveErrorInfo(getMessagePatternForCode(record->status), orNull(record->errorMessage));
        PNB_FREE(record->errorMessage);
    }
    *status = record->status;
    pthread_cond_destroy(&record->arrived);
    PNB_FREE(record);
    return 0;
}

void dequeueAllOutstandingRequests() {
    int waiting = 0;
    while (OutstandingRequest* record = outstandingRequestQueue) {
        outstandingRequestQueue = record->next;
        record->next = nullptr;
        record->status = XNB_STATUS_CLOSED;
        record->errorMessage = nullptr;
        record->responseArrived = 1;
        pthread_cond_signal(&record->arrived);
        ++waiting;
    }
    outstandingRequestTail = nullptr;
    dmsg(2, "Posting bridge-closed event to %d waiting threads\n", waiting);
}

int doneReadingResponse() {
    BridgeLock lock;
    dmsg(2, "Posting that original request thread is done reading response\n");
    doneReadingResponseFlag = 1;
    if (int rc = pthread_cond_signal(&responseReadingCompleteCV)) {
        return errorInSystemCall("pthread_cond_signal", rc);
    }
    return 0;
}

void markStreamOutOfStep() {
    BridgeLock lock;
    streamOutOfStep = true;
}

int checkNullObject(const char* objectName) {
    if (objectName) return 0;
    return failWith(XNB_STATUS_NULL_OBJECT, "Attempting to dereference a null object reference");
}

int processIncomingResponse(int32_t requestId) {
    int32_t status;
    if (int rc = readInt(&status)) return rc;
    dmsg(1, "Got an incoming response (to request id==%ld) from Java code.  Status is %ld\n",
         static_cast<long>(requestId), static_cast<long>(status));
    char* message = nullptr;
    if (status != 0) {
        if (int rc = readUTF(&message)) return rc;
        dmsg(1, " error message is \"%s\"\n", message);
    }

    BridgeLock lock;
    OutstandingRequest* record = dequeueOutstandingRequest(requestId);
    if (!record) {
        dmsg(1, "Response to unknown request\n");
        PNB_FREE(message);
        if (status != 0) return 0;
        // A payload nobody will read may follow: the stream is lost.
        return failWith(XNB_STATUS_INTERNAL, "Response to unknown request id %ld",
                        static_cast<long>(requestId));
    }
    record->status = status;
    record->errorMessage = message;
    record->responseArrived = 1;
    dmsg(2, "Posting response arrival event to waiting thread\n");
    if (int rc = pthread_cond_signal(&record->arrived)) {
        return errorInSystemCall("pthread_cond_broadcast", rc);
    }
    if (status != 0) return 0;

    doneReadingResponseFlag = 0;
    while (!doneReadingResponseFlag) {
        dmsg(2, "Waiting for original request thread to read response (to request id==%ld)\n",
             static_cast<long>(requestId));
        if (int rc = pthread_cond_wait(&responseReadingCompleteCV, &nativeBridgeLock)) {
            return errorInSystemCall("pthread_cond_wait", rc);
        }
    }
    dmsg(2, "Response (to request id==%ld) was read by original request thread.\n",
         static_cast<long>(requestId));
    if (streamOutOfStep) {
        // The requester read its payload only in part; what follows would be
        // taken for packet headers, perhaps for another thread's response.
        streamOutOfStep = false;
        return failWith(XNB_STATUS_INTERNAL,
                        "A response payload was read only in part; the stream is out of step");
    }
    return 0;
}

void* readRequestsFromSocket(void*) {
    dmsg(1, "Reading native bridge requests for pid==%ld on fd==%d\n", static_cast<long>(getpid()),
         bridgeFd.load());
    // This thread is never cancelled: it is asked to stop between packets.
    int previous;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    bool current;
    int fd;
    {
        BridgeLock lock;
        readThreadRunning = 1;
        pthread_cond_broadcast(&readThreadRunningCV);
        fd = bridgeFd.load();
        current = fd != -1 && pthread_equal(readingThread, pthread_self());
    }
    if (!current) {
        dmsg(1,
             "Bailing from the socket read thread, since it appears we are not the current "
             "thread.  bridgeFd==%d\n",
             fd);
        return nullptr;
    }

    bool registered = false;
    if (kivInfo.enabled) {
        unsigned char work[KIV_WORK_AREA_SIZE] = {};
        unsigned char registration[KIV_WORK_AREA_SIZE] = {};
        unsigned char status[KIV_STATUS_AREA_SIZE] = {};
        if (kivSetup(static_cast<uint16_t>(kivInfo.mode | 0x8000), work, registration, status) == 0) {
            registered = true;
            getThreadLocalStorage()->kivRegistered = 1;
            kivSetUserTag("Native Bridge socket reader", status);
        }
    }
    atexit(nbProcessExit);

    for (;;) {
        if (waitForNextPacket() != 0) break;
        int32_t type;
        if (readByte(&type) != 0) break;
        int32_t requestId;
        if (readInt(&requestId) != 0) break;
        int rc;
        if (type == kPacketRequest) {
            rc = processIncomingRequest(requestId);
        } else if (type == kPacketResponse) {
            rc = processIncomingResponse(requestId);
        } else {
            dmsg(1, "Unknown packet type of %d encountered\n", type);
            break;
        }
        if (rc != 0) break;
    }
    readThreadCancellationCleanup(registered);
    terminateNativeBridge();
    return nullptr;
}

int exchange(uint16_t code, PayloadStep writePayload, PayloadStep readPayload) {
    return exchangeWith(false, nullptr, code, writePayload, readPayload);
}

int exchangeOn(const char* target, uint16_t code, PayloadStep writePayload, PayloadStep readPayload) {
    return exchangeWith(true, target, code, writePayload, readPayload);
}

}  // namespace pnb
