// answer_shapes_test.cpp: for every request code, the call that reads its answer and the reader of a late answer take exactly the bytes the protocol's shape gives it.
//
// The answer is built from the shape of its request (tests/support/wire.h)
// and leaves in one write with the answer of another thread's request right
// behind it: a reader that takes too little makes the rest a packet header,
// one that takes too much eats the other answer, and either way the other
// thread does not get its value.  Every request of ours has a call here, so
// a new shape in the tables fails until its reader is shown to follow it.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "primitives.h"
#include "runtime/bridge_shapes.h"
#include "scripted_peer.h"

using namespace pnbtest;

namespace {

// Calls f.template operator()<T>() for the primitive of that type index.
template <class F>
int withPrimitive(int type, F f) {
    switch (type) {
#define ANSWER_SHAPES_CASE(Name, CType, letter, typeIndex, java, about, builder) \
    case typeIndex: return f.template operator()<CType>();
        PNBTEST_PRIMITIVES(ANSWER_SHAPES_CASE)
#undef ANSWER_SHAPES_CASE
    }
    ADD_FAILURE() << "no primitive has the type index " << type;
    return -1;
}

constexpr int kVoidIndex = kObjectIndex + 1;
// The samples count 2 of everything, so an array get asks for 2 elements.
constexpr int32_t kCount = 2;

// The call that sends the request of that shape and type index and reads
// its answer; null for a request no call here sends.
std::function<int()> callFor(const pnb::shapes::Shape& shape, int type) {
    const std::string name = shape.name;
    if (name == "GET_FIELD") {
        if (type == kObjectIndex) {
            return [] {
                char* out = nullptr;
                return XNB_HANDOFF(xnbGetObjectFieldI("o", "f", &out));
            };
        }
        return [type] {
            return withPrimitive(type, []<class T>() {
                T out{};
                return Primitive<T>::getField("o", "f", &out);
            });
        };
    }
    if (name == "SET_FIELD") {
        if (type == kObjectIndex) return [] { return xnbSetObjectField("o", "f", "v"); };
        return [type] { return withPrimitive(type, []<class T>() { return Primitive<T>::setField("o", "f", T{}); }); };
    }
    if (name == "CALL_METHOD") {
        if (type == kObjectIndex) {
            return [] {
                char* out = nullptr;
                return XNB_HANDOFF(xnbCallObjectMethodI("m", "", "o", &out));
            };
        }
        if (type == kVoidIndex) return [] { return xnbCallVoidMethod("m", "", "o"); };
        return [type] {
            return withPrimitive(type, []<class T>() {
                T out{};
                return Primitive<T>::callMethod("m", "", "o", &out);
            });
        };
    }
    if (name == "GET_ARRAY") {
        if (type == kObjectIndex) {
            return [] {
                char* out[kCount] = {};
                return XNB_HANDOFF(xnbGetObjectArrayElementsI("a", 0, kCount, out));
            };
        }
        return [type] {
            return withPrimitive(type, []<class T>() {
                T out[kCount] = {};
                return Primitive<T>::getElements("a", 0, kCount, out);
            });
        };
    }
    if (name == "SET_ARRAY") {
        if (type == kObjectIndex) {
            return [] {
                const char* values[kCount] = {"v", nullptr};
                return xnbSetObjectArrayElements("a", 0, kCount, values);
            };
        }
        return [type] {
            return withPrimitive(type, []<class T>() {
                const T values[kCount] = {};
                return Primitive<T>::setElements("a", 0, kCount, values);
            });
        };
    }
    using GetString = int (*)(const char*, char**, int64_t*);
    auto getString = [](GetString get) {
        return [get] {
            char* bytes = nullptr;
            int64_t count = 0;
            int rc = get("s", &bytes, &count);
            if (rc == 0) xnbReleaseString(bytes);
            return rc;
        };
    };
    if (name == "GET_STRING_UTF8") return getString(xnbGetStringAsUTF8);
    if (name == "GET_STRING_EBCDIC") return getString(xnbGetStringAsEBCDIC);
    if (name == "CREATE_NAMED_STRING_UTF8") return [] { return xnbCreateNamedStringFromUTF8("n", "x", 1); };
    if (name == "CREATE_NAMED_STRING_EBCDIC") return [] { return xnbCreateNamedStringFromEBCDIC("n", "x", 1); };
    using CreateString = int (*)(const char*, int64_t, char**);
    auto createString = [](CreateString create) {
        return [create] {
            char* out = nullptr;
            return XNB_HANDOFF(create("x", 1, &out));
        };
    };
    if (name == "CREATE_STRING_UTF8") return createString(xnbCreateStringFromUTF8I);
    if (name == "CREATE_STRING_EBCDIC") return createString(xnbCreateStringFromEBCDICI);
    if (name == "CREATE_NAMED_ARRAY") return [] { return xnbCreateNamedArray("n", "int", 3); };
    if (name == "CREATE_ARRAY") {
        return [] {
            char* out = nullptr;
            return XNB_HANDOFF(xnbCreateArrayI("int", 3, &out));
        };
    }
    if (name == "GET_ARRAY_LENGTH") {
        return [] {
            int32_t length = 0;
            return xnbGetArrayLength("a", &length);
        };
    }
    if (name == "RELEASE_OBJECT") return [] { return xnbReleaseObjectReference("o"); };
    if (name == "INSTANTIATE_OBJECT") {
        return [] {
            char* out = nullptr;
            return XNB_HANDOFF(xnbInstantiateObjectI("C", "", &out));
        };
    }
    return nullptr;
}

// Every request of ours, once per code of its family.
struct Code {
    const pnb::shapes::Shape* shape;
    int type;
    uint16_t code() const { return static_cast<uint16_t>(shape->first + type); }
    std::string describe() const { return std::string(shape->name) + " code " + std::to_string(code()); }
};

std::vector<Code> requestsToJava() {
    std::vector<Code> codes;
    for (const pnb::shapes::Shape& shape : pnb::shapes::kShapes) {
        if (!shape.toJava) continue;
        for (int type = 0; type < shape.family; ++type) codes.push_back({&shape, type});
    }
    return codes;
}

// Reads a request header of that code and whatever of the request follows.
int32_t takeRequest(ScriptedPeer& peer, int code) {
    int32_t id = peer.readRequest(code).id;
    while (!peer.quiet(std::chrono::milliseconds(20))) peer.read(1);
    return id;
}

// Another thread's int field get, in flight behind the answer under test.
auto otherRequest(ScriptedPeer& peer, int32_t* id) {
    auto other = inBackground([] {
        int32_t v = 0;
        int rc = xnbGetIntField("other", "f", &v);
        return rc == 0 ? v : -rc;
    });
    *id = takeRequest(peer, kGetFieldCode);
    return other;
}

TEST(AnswerShapes, EveryRequestOfOursHasACallHere) {
    for (const Code& c : requestsToJava()) EXPECT_TRUE(callFor(*c.shape, c.type)) << c.describe();
}

TEST(AnswerShapes, TheCallOfEachCodeReadsItsAnswerToTheLastByte) {
    for (const Code& c : requestsToJava()) {
        SCOPED_TRACE(c.describe());
        auto call = callFor(*c.shape, c.type);
        if (!call) continue;
        ScriptedPeer peer;
        auto asked = inBackground([&] { return call(); });
        int32_t id = takeRequest(peer, c.code());
        int32_t otherId;
        auto other = otherRequest(peer, &otherId);
        peer.send(pelowire::answerHead(id)
                      .raw(pelowire::samplePayload(c.shape->response, c.shape->responseParts, c.type))
                      .raw(pelowire::answerHead(otherId).i32(41)));
        EXPECT_EQ(waitFor(asked), 0);
        EXPECT_EQ(waitFor(other), 41);
        EXPECT_TRUE(peer.quiet(std::chrono::milliseconds(20)));
    }
}

TEST(AnswerShapes, ALateAnswerOfEachCodeIsDroppedToTheLastByteAndItsNamesReleased) {
    for (const Code& c : requestsToJava()) {
        SCOPED_TRACE(c.describe());
        auto call = callFor(*c.shape, c.type);
        if (!call) continue;
        ScriptedPeer peer;
        auto asked = inBackground([&] {
            xnbSetRequestTimeout(30);
            return call();
        });
        int32_t id = takeRequest(peer, c.code());
        EXPECT_EQ(waitFor(asked), XNB_STATUS_TIMED_OUT);
        int32_t otherId;
        auto other = otherRequest(peer, &otherId);
        std::vector<std::string> names;
        peer.send(pelowire::answerHead(id)
                      .raw(pelowire::samplePayload(c.shape->response, c.shape->responseParts, c.type, &names))
                      .raw(pelowire::answerHead(otherId).i32(41)));
        for (const std::string& name : names) {
            auto release = peer.readRequest(70);
            EXPECT_EQ(peer.readUTF(), name);
            peer.respond(release.id);
        }
        EXPECT_EQ(waitFor(other), 41);
        EXPECT_TRUE(peer.quiet(std::chrono::milliseconds(20)));
    }
}

// The counts a late answer may not hold, refused with the stream's end.
TEST(AnswerShapes, ALateAnswerWithANegativeCountEndsTheConnection) {
    struct Case {
        const char* what;
        int code;
        std::function<int()> call;
        Bytes payload;
    } cases[] = {
        {"element count", kGetArrayCode,
         [] {
             int32_t out[kCount];
             return xnbGetIntArrayElements("a", 0, kCount, out);
         },
         Bytes().i32(-1)},
        {"binary data count", 50,
         [] {
             char* bytes = nullptr;
             int64_t count = 0;
             return xnbGetStringAsUTF8("s", &bytes, &count);
         },
         Bytes().i32(-3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer;
        auto asked = inBackground([&] {
            xnbSetRequestTimeout(30);
            return c.call();
        });
        int32_t id = takeRequest(peer, c.code);
        EXPECT_EQ(waitFor(asked), XNB_STATUS_TIMED_OUT);
        peer.respond(id, c.payload);
        EXPECT_TRUE(peer.closedByLibrary());
    }
}

}  // namespace
