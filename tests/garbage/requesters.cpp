// requesters.cpp: the native threads of a garbage-input child: their calls, and the checks of what came back.
#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

#include "child.h"
#include "peloNativeBridge.h"
#include "scripted_peer.h"

namespace garbage {

using namespace pnbtest;

// One call on a thread of its own, so its last error text is its own.
void perform(Call& call) {
    const char* object = call.tag.c_str();
    int rc = -1;
    int32_t intValue = 0;
    std::string text;
    bool nullName = false;
    bool guardsIntact = true;
    std::array<int32_t, kArrayLength + 2 * kGuard> elements;
    // Everything starts as kCanary, so after the call the kGuard elements on either side of the
    // middle kArrayLength show whether the library wrote past its range.
    elements.fill(kCanary);
    std::array<std::string, kArrayLength> names;
    std::array<bool, kArrayLength> nullNames{};
    switch (call.kind) {
    case Kind::IntField: rc = xnbGetIntField(object, "garbage", &intValue); break;
    case Kind::ObjectField: {
        char* name = nullptr;
        rc = XNB_HANDOFF(xnbGetObjectFieldI(object, "garbage", &name));
        if (rc == 0) {
            // A null name and an empty one both leave text empty; this flag keeps them apart for
            // checkCall.
            nullName = name == nullptr;
            if (name) text = name;
        }
        break;
    }
    case Kind::StringBytes: {
        char* bytes = nullptr;
        // Starting at -1 means a success that never sets the count is reported below.
        int64_t count = -1;
        rc = xnbGetStringAsUTF8(object, &bytes, &count);
        if (rc == 0) {
            if (!bytes || count < 0) {
                CHILD_FAIL("%s: success with bytes %p and count %lld", object, static_cast<void*>(bytes),
                           static_cast<long long>(count));
            } else {
                // Copying by count keeps zero bytes inside the string, where a plain C string copy
                // would stop at the first.
                text.assign(bytes, static_cast<size_t>(count));
                if (bytes[count] != '\0') CHILD_FAIL("%s: the bytes do not end in a zero byte", object);
            }
            xnbReleaseString(bytes);
        }
        break;
    }
    case Kind::IntArray:
        rc = xnbGetIntArrayElements(object, 0, kArrayLength, elements.data() + kGuard);
        for (int i = 0; i < kGuard; ++i) {
            if (elements[i] != kCanary || elements[kGuard + kArrayLength + i] != kCanary) guardsIntact = false;
        }
        break;
    case Kind::ObjectArray: {
        // Only the address of this local matters: no name from the library can share it, so a slot
        // still holding it was not written.
        char canary;
        char* slots[kArrayLength + 2 * kGuard];
        std::fill(std::begin(slots), std::end(slots), &canary);
        rc = XNB_HANDOFF(xnbGetObjectArrayElementsI(object, 0, kArrayLength, slots + kGuard));
        for (int i = 0; i < kGuard; ++i) {
            if (slots[i] != &canary || slots[kGuard + kArrayLength + i] != &canary) guardsIntact = false;
        }
        // Names come back only for the elements Java sent; the others stay as they were.
        for (int32_t i = 0; rc == 0 && i < kArrayLength; ++i) {
            char* name = slots[kGuard + i];
            nullNames[i] = name == nullptr;
            if (name && name != &canary) names[i] = name;
        }
        break;
    }
    }
    // The error text must be read on the calling thread, and only after a failure.
    bool errorTextSet = rc != 0 && xnbGetLastErrorMessage() != nullptr;
    // Results were gathered in locals, so the lock is not held while the library blocks. A call
    // that never returns leaves its record with done still false.
    std::lock_guard<std::mutex> hold(child->lock);
    call.rc = rc;
    call.intValue = intValue;
    call.text = std::move(text);
    call.nullName = nullName;
    call.elements = elements;
    call.names = names;
    call.nullNames = nullNames;
    call.guardsIntact = guardsIntact;
    call.errorTextSet = errorTextSet;
    call.done = true;
    // The flag lets each call lower the count only once; if it is already cleared, there is
    // nothing left to subtract.
    if (call.heading) {
        call.heading = false;
        --child->heading;
    }
    // Slots and runRound wait on this one condition for different things, so waking a single
    // thread could wake the wrong one.
    child->changed.notify_all();
}

// One requesting slot: calls one after another, each on a fresh thread.
void runSlot(int slot, int count, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < count; ++i) {
        Call* call;
        {
            std::lock_guard<std::mutex> hold(child->lock);
            // Growing a deque at its end does not move its elements, so this pointer stays good
            // until runRound clears the calls for the next connection.
            child->calls.push_back(Call{});
            call = &child->calls.back();
            // The third call of slot 1 gets the tag "g1.2", unique within a connection.
            call->tag = "g" + std::to_string(slot) + "." + std::to_string(i);
            call->kind = static_cast<Kind>(rng() % kKinds);
            child->callOfTag[call->tag] = call;
            ++child->heading;
        }
        detached([call] { perform(*call); });
        std::unique_lock<std::mutex> hold(child->lock);
        // If the call never returns, this slot stays here and slotsRunning stays above zero, which
        // runRound reports after kSettle.
        child->changed.wait(hold, [&] { return call->done; });
    }
    std::lock_guard<std::mutex> hold(child->lock);
    --child->slotsRunning;
    child->changed.notify_all();
}

// ---- The checks once everything has settled.

void checkCall(const Call& call) {
    // runRound calls this with child->lock held, so the answers can be read here; locking again
    // would deadlock.
    const char* tag = call.tag.c_str();
    if (!call.done) {
        CHILD_FAIL("%s request \"%s\" never returned", nameOf(call.kind), tag);
        return;
    }
    if (!call.guardsIntact) CHILD_FAIL("%s request \"%s\" wrote outside its buffer", nameOf(call.kind), tag);
    // A call not seen on the wire has no id to look up, so onWire is tested as well as the search
    // result.
    auto found = child->answers.find(call.onWire ? call.id : -1);
    bool javaAnswered = call.onWire && found != child->answers.end();
    if (call.rc != 0) {
        // Java's status 20 carries its message as the whole text, and an
        // empty message leaves no text.
        bool mayLackText = call.rc == XNB_STATUS_SYSTEM_CALL_FAILED && javaAnswered;
        if (!call.errorTextSet && !mayLackText) {
            CHILD_FAIL("%s request \"%s\" failed with %d but set no error text", nameOf(call.kind), tag, call.rc);
        }
        return;
    }
    if (!call.onWire) {
        CHILD_FAIL("%s request \"%s\" succeeded without having been sent", nameOf(call.kind), tag);
        return;
    }
    // The order matters: found may be the end of the map unless javaAnswered holds.
    if (!javaAnswered || found->second.size() != 1) return;  // anything may have been read
    if (found->second[0] == Shape::Error) {
        CHILD_FAIL("%s request \"%s\" (id %d) succeeded, but its only answer was an error", nameOf(call.kind), tag,
                   call.id);
        return;
    }
    if (found->second[0] != Shape::Proper) return;
    bool right = true;
    Bytes got;
    switch (call.kind) {
    case Kind::IntField:
        right = call.intValue == expectedInt(call.tag);
        got.i32(call.intValue);
        break;
    case Kind::ObjectField:
        right = !call.nullName && call.text == expectedName(call.tag);
        got.raw(call.nullName ? "(null)" : call.text);
        break;
    case Kind::StringBytes:
        right = call.text == expectedBytes(call.tag);
        got.raw(call.text);
        break;
    case Kind::IntArray:
        for (int32_t i = 0; i < kArrayLength; ++i) {
            // Elements must count up from the expected value: if that is 40, then 40, 41, 42 and
            // so on. An earlier mismatch is kept.
            right = right && call.elements[kGuard + i] == expectedInt(call.tag) + i;
            got.i32(call.elements[kGuard + i]);
        }
        break;
    case Kind::ObjectArray:
        for (int32_t i = 0; i < kArrayLength; ++i) {
            std::string want = expectedElement(call.tag, i);
            // An expected text of "null" stands for a null element. A slot the library left
            // untouched has nullNames false and an empty name, so it does not pass as null.
            right = right && (want == "null" ? call.nullNames[i] : !call.nullNames[i] && call.names[i] == want);
            got.utf(call.nullNames[i] ? "(null)" : call.names[i]);
        }
        break;
    }
    ++tally.checked;
    if (!right) {
        // Each dump is cut at 300 characters, so both fit in the 1024-byte line of reportLine.
        CHILD_FAIL("%s request \"%s\" (id %d) did not get its own answer: got %.300s, sent %.300s", nameOf(call.kind),
                   tag, call.id, hex(got.data()).c_str(), hex(properPayload(call.kind, call.tag).data()).c_str());
    }
}

}  // namespace garbage
