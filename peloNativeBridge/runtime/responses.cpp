// responses.cpp: responses matched to their requests, read for the requester or dropped.
#include "runtime/responses.h"

#include <utility>

#include "runtime/late.h"
#include "runtime/memory.h"
#include "runtime/outstanding.h"
#include "runtime/status.h"
#include "runtime/wire.h"

namespace pnb {

int processIncomingResponse(Wire& wire, OutstandingRequests& requests, int32_t requestId) {
    UsingWire reading(wire);
    int32_t status;
    if (int rc = readInt(&status)) return rc;
    dmsg(1, "Got an incoming response (to request id==%ld) from Java code.  Status is %ld\n",
         static_cast<long>(requestId), static_cast<long>(status));
    Owned<char> message;
    if (status != 0) {
        char* text = nullptr;
        if (int rc = readUTF(&text)) return rc;
        message.reset(text);
        dmsg(1, " error message is \"%s\"\n", text);
    }

    OutstandingRequest* record = requests.dequeue(requestId);
    if (!record) {
        dmsg(1, "Response to unknown request\n");
        if (status != 0) return 0;
        // A payload nobody will read may follow: the stream is lost.
        return failWith(XNB_STATUS_INTERNAL_ERROR, "Response to unknown request id %ld", static_cast<long>(requestId));
    }
    if (record->late) {
        dmsg(1, "Dropping the late response to request id==%ld\n", static_cast<long>(requestId));
        uint16_t code = record->code;
        freeLateRecord(record);
        if (status != 0) return 0;
        if (int rc = dropLatePayload(wire, requests, code)) return rc;
        return 0;
    }
    record->status = status;
    record->errorMessage = std::move(message);
    int result = 0;
    if (status == 0) {
        ActingFor acting(&record->requesterRecord);
        result = record->readPayload();
        if (result == XNB_STATUS_CONNECTION_CLOSED && wire.stopRequested()) {
            // The connection was closed while the payload was on its way.
            failWith(XNB_STATUS_CONNECTION_CLOSED, "Native bridge connection was closed");
        }
        record->result = result;
    }
    dmsg(2, "Posting response arrival event to waiting thread\n");
    record->arrived.post();
    wire.responseHandled();
    if (result != 0) {
        // The payload was read only in part; what follows would be taken
        // for packet headers, perhaps for another thread's response.
        return failWith(XNB_STATUS_INTERNAL_ERROR,
                        "A response payload was read only in part; the stream is out of step");
    }
    return 0;
}

}  // namespace pnb
