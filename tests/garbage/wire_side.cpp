// wire_side.cpp: a garbage-input child's side of the socket: reading what the library writes, feeding it the generator's stream.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "peloNativeBridge.h"
#include "scripted_peer.h"

namespace garbage {

using namespace pnbtest;

namespace {

// ---- Reading what the library writes: every packet must be well formed.

class Drain {
public:
    // The descriptor is only borrowed: nothing in this class closes it.
    explicit Drain(int fd) : fd_(fd) {}

    // Reads the library's side until it closes; false once it ended.
    bool take(void* out, size_t n) { return pelowire::readExactly(fd_, out, n); }
    void rest() {
        char scratch[4096];
        for (;;) {
            ssize_t r = read(fd_, scratch, sizeof scratch);
            if (r == 0 || (r < 0 && errno != EINTR)) return;
        }
    }

private:
    int fd_;
};

// One packet from the library; false at its end of stream or when the
// packet was not one the library may write (reported).
bool drainPacket(Drain& in) {
    pelowire::Packet p;
    auto source = [&](size_t n, std::string* out) {
        out->resize(n);
        return in.take(out->data(), n);
    };
    pelowire::Read read = pelowire::readLibraryPacket(source, &p);
    if (read == pelowire::Read::kEnd || read == pelowire::Read::kCut) return false;
    if (read == pelowire::Read::kUnknownCode) {
        CHILD_FAIL("the library sent a request of code %u that no thread made", p.code);
        return false;
    }
    if (read != pelowire::Read::kPacket) {
        CHILD_FAIL("%s", pelowire::describe(read));
        return false;
    }
    int32_t id = p.id;
    if (p.type == pelowire::kRequest) {
        Kind kind;
        if (!kindOfCode(p.code, &kind)) {
            CHILD_FAIL("the library sent a request of code %u that no thread made", p.code);
            return false;
        }
        std::string object = p.object();
        std::lock_guard<std::mutex> hold(child->lock);
        auto found = child->callOfTag.find(object);
        if (found == child->callOfTag.end() || found->second->kind != kind) {
            CHILD_FAIL("the library sent a %s request for \"%s\", which no thread made", nameOf(kind),
                       printable(object).c_str());
            return false;
        }
        Call& call = *found->second;
        if (call.onWire) {
            CHILD_FAIL("the request for \"%s\" went out twice", printable(object).c_str());
            return false;
        }
        call.onWire = true;
        call.id = id;
        if (call.heading) {
            call.heading = false;
            --child->heading;
        }
        child->seenIds.push_back(id);
        if (!call.done) child->pending.push_back(Pending{id, kind, object});
        child->changed.notify_all();
        return true;
    }
    // No function can be found, so every Java request gets the error form.
    if (p.status == 0) {
        CHILD_FAIL("Java request %d was answered as if a function had run", id);
        return false;
    }
    bool known = p.status == XNB_STATUS_NO_SUCH_METHOD || p.status == XNB_STATUS_SYSTEM_CALL_FAILED ||
                 p.status == XNB_STATUS_INTERNAL_ERROR;
    if (!known || p.systemCode != -1 || p.componentCode != -1) {
        CHILD_FAIL("Java request %d was answered with status %d, codes %d and %d: \"%s\"", id, p.status, p.systemCode,
                   p.componentCode, printable(p.message).c_str());
        return false;
    }
    return true;
}

// ---- Feeding the socket.

class Feeder {
public:
    // The generator is held by reference and must outlive the feeder. It is used only to choose
    // chunk sizes.
    Feeder(int fd, Generator& gen, bool chunked) : fd_(fd), gen_(gen), chunked_(chunked) {}

    // False once the library's end is gone (or stopped reading: reported).
    bool send(const Bytes& bytes) {
        const auto& data = bytes.data();
        // The report goes out before the first byte does, because the library may end the process
        // as soon as it has read the request. The parent would otherwise see exit status 0 with no
        // "X" line to explain it.
        if (mayHoldExit(data)) reportLine('X', "an exit request may follow");
        size_t sent = 0;
        while (sent < data.size()) {
            size_t n = data.size() - sent;
            // The 1 + matters: a chunk of no bytes would make send() return 0, which is taken
            // below for a closed connection.
            if (chunked_) n = std::min<size_t>(n, 1 + gen_.below(7));
            pollfd watch = {fd_, POLLOUT, 0};
            // The time limit starts anew for each chunk, so it bounds a standstill and not the
            // whole segment.
            int ready = poll(&watch, 1, static_cast<int>(std::chrono::milliseconds(kSettle).count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                CHILD_FAIL("the library stopped reading its socket");
                return false;
            }
            // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
            // would kill the child. MSG_DONTWAIT keeps a send from blocking if the room has gone
            // since the poll; EAGAIN leads back to the poll.
            ssize_t w = ::send(fd_, data.data() + sent, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (w <= 0) return false;  // the library closed the connection
            sent += static_cast<size_t>(w);
        }
        return true;
    }

private:
    // Whether the bytes sent so far hold the header of an exit request at
    // any offset, counting those that straddle two sends.
    bool mayHoldExit(const std::vector<uint8_t>& data) {
        // The search runs over the kept tail plus the new bytes. If one send ends in 1 and four id
        // bytes and the next begins with 0 3, the header is found at the second send.
        std::vector<uint8_t> window = tail_;
        window.insert(window.end(), data.begin(), data.end());
        bool found = false;
        for (size_t i = 0; i + 7 <= window.size(); ++i) {
            // Type 1, four id bytes of any value, then the code 3 in two bytes. The offset is free
            // because, after garbage, the library may take any byte for the start of a packet.
            if (window[i] == 1 && window[i + 5] == 0 && window[i + 6] == 3) found = true;
        }
        // Six bytes are one short of a whole header, so the tail can complete a split one but
        // cannot report the same header twice.
        size_t keep = std::min<size_t>(6, window.size());
        tail_.assign(window.end() - static_cast<std::ptrdiff_t>(keep), window.end());
        return found;
    }

    int fd_;
    Generator& gen_;
    bool chunked_;
    std::vector<uint8_t> tail_;
};

// Waits (boundedly) for a request to answer; false when none will come.
bool nextPending(Pending* out) {
    std::unique_lock<std::mutex> hold(child->lock);
    child->changed.wait_for(hold, kSettle,
                            [] { return !child->pending.empty() || child->drainEnded || child->heading == 0; });
    if (child->pending.empty()) return false;
    *out = child->pending.front();
    child->pending.pop_front();
    return true;
}

// One id can receive several answers, so the shapes are collected in the order they were recorded.
void recordAnswer(int32_t id, Shape shape) {
    std::lock_guard<std::mutex> hold(child->lock);
    child->answers[id].push_back(shape);
}

void feed(uint32_t seed, int round, const Mix& mix, const RoundPlan& plan, Feeder& feeder) {
    for (int s = 0; s < plan.segments; ++s) {
        // Each segment gets a generator of its own, so its random choices do not depend on how
        // many draws earlier segments made.
        Generator gen(subSeed(seed, round, s), mix);
        Bytes segment;
        std::optional<int32_t> answered;
        Shape shape = Shape::Wrong;
        if (s == plan.exitAt) {
            segment = Generator::exitRequest(static_cast<int32_t>(gen.next()));
        } else if (gen.chance(mix.randomBytes)) {
            segment.raw(gen.randomBytes(1 + gen.below(48)));
        } else if (gen.chance(mix.javaRequest)) {
            segment = gen.javaRequest();
        } else if (gen.chance(mix.strayResponse)) {
            int32_t id;
            bool zero;
            std::vector<int32_t> seenIds;
            {
                // The ids are copied so that the lock is not held while the response is generated.
                std::lock_guard<std::mutex> hold(child->lock);
                seenIds = child->seenIds;
            }
            segment = gen.strayResponse(seenIds, &id, &zero);
            answered = id;
            shape = zero ? Shape::Wrong : Shape::Error;
        } else {
            Pending p;
            // With nothing to answer, this segment is skipped and the loop goes on, since later
            // segments may be of kinds that need no request.
            if (!nextPending(&p)) continue;
            segment = gen.answer(p, &shape);
            answered = p.id;
        }
        if ((s == plan.segments - 1 && plan.cutAtEnd) || gen.chance(mix.cutAndGoOn)) {
            segment = gen.cut(segment);
            // A cut segment is no longer a complete answer, whatever shape it was built with.
            shape = Shape::Wrong;
        }
        // Recorded before sending: once the bytes are out, the requester may return at any moment,
        // and the shape must already be there to judge its result.
        if (answered) recordAnswer(*answered, shape);
        if (!feeder.send(segment)) return;
        // Only segments sent in full are counted.
        ++tally.segments;
        tally.bytes += segment.size();
    }
}

}  // namespace

void runDrain(int fd) {
    Drain in(fd);
    while (drainPacket(in)) {}
    in.rest();
    std::lock_guard<std::mutex> hold(child->lock);
    child->drainEnded = true;
    child->changed.notify_all();
}

void feedConnection(uint32_t seed, int round, const Mix& mix, const RoundPlan& plan, int peerFd) {
    // Segments are numbered from 0, so -10 gives the chunk sizes a seed index no segment uses.
    // Chunking then leaves the contents of the segments unchanged.
    Generator chunks(subSeed(seed, round, -10), mix);
    Feeder feeder(peerFd, chunks, plan.chunked);
    feed(seed, round, mix, plan, feeder);
}

}  // namespace garbage
