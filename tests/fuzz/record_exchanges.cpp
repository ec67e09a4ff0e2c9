// record_exchanges.cpp: records real exchanges between the library and the Java server, as the fuzz targets' seeds.
//
//   fuzz_record CORPUS_DIR     (the checked-in seeds are tests/fuzz/corpus)
//
// Starts the Java fixture server and, for each scenario, connects the
// library to it through a relay that keeps both directions of the stream:
// an int field, a string's bytes, an object field through the hand-off, an
// object array, structure population and bit fields, and Java running each
// native function with arguments of every letter (Java's own calls, made
// through the server's API by a method call from native code).  What Java
// sent becomes the stream target's input (answers addressed to the
// requester that asked, Java's requests as they came); what the library
// sent becomes the Java reader's.  The table and signature seeds are real
// tables and signatures of the end-to-end tests, in those targets' formats.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_functions.h"
#include "fuzz_support.h"
#include "java_server.h"
#include "peloNativeBridge.h"

using namespace pelofuzz;

// The recorder offers its functions only by name.
extern "C" void* peloFuzzSymbol(const char*) { return nullptr; }

namespace {

// Both directions in the order the relay saw them: each byte of each
// direction knows the step of the relay at which it passed.
struct Recording {
    std::string toJava, fromJava;
    std::vector<size_t> toJavaStep, fromJavaStep;
};

void relay(int library, int server, Recording* r) {
    size_t step = 0;
    pollfd watch[2] = {{library, POLLIN, 0}, {server, POLLIN, 0}};
    for (;;) {
        if (poll(watch, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int side = 0; side < 2; ++side) {
            if (!watch[side].revents) continue;
            char buffer[65536];
            ssize_t n = read(watch[side].fd, buffer, sizeof buffer);
            if (n <= 0) return;
            int to = watch[1 - side].fd;
            for (ssize_t sent = 0; sent < n;) {
                ssize_t w = send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                if (w <= 0) return;
                sent += w;
            }
            std::string& into = side == 0 ? r->toJava : r->fromJava;
            std::vector<size_t>& steps = side == 0 ? r->toJavaStep : r->fromJavaStep;
            into.append(buffer, static_cast<size_t>(n));
            steps.insert(steps.end(), static_cast<size_t>(n), ++step);
        }
    }
}

std::string socketPath;

Recording record(const std::function<void()>& scenario) {
    Recording r;
    int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        finding("connect", strerror(errno));
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    if (xnbInitializeNativeBridge(fds[0], 0) != 0) finding("attach", xnbGetLastErrorMessage());
    std::thread pump(relay, fds[1], server, &r);
    scenario();
    xnbCloseNativeBridgeConnection();
    pump.join();
    close(fds[1]);
    close(server);
    return r;
}

// ---- Reading what Java sent, by the codes of the requests it answers.

struct JavaPacket {
    bool request;
    int32_t id;
    size_t step;       // when it arrived
    std::string rest;  // everything after the id
    std::string bytes;
};

std::vector<LibraryPacket> libraryPackets(const Recording& r, std::vector<size_t>* steps) {
    std::vector<LibraryPacket> packets;
    size_t at = 0;
    auto read = pelowire::textSource(r.toJava, at);
    LibraryPacket p;
    for (size_t start = at; nextLibraryPacket(read, &p); start = at) {
        packets.push_back(p);
        steps->push_back(r.toJavaStep[start]);
    }
    return packets;
}

std::vector<JavaPacket> javaPackets(const Recording& r, const std::map<int32_t, uint16_t>& codes) {
    std::vector<JavaPacket> packets;
    size_t at = 0;
    auto read = pelowire::textSource(r.fromJava, at);
    auto codeOf = [&](int32_t id) {
        auto found = codes.find(id);
        return found == codes.end() ? uint16_t{0} : found->second;
    };
    pelowire::Packet p;
    for (size_t start = at; at < r.fromJava.size(); start = at) {
        if (pelowire::readJavaPacket(read, codeOf, &p) != pelowire::Read::kPacket) {
            finding("a packet from Java did not parse");
        }
        // Everything after the type and the id.
        packets.push_back({p.type == pelowire::kRequest, p.id, r.fromJavaStep[start], p.bytes.substr(5), p.bytes});
    }
    return packets;
}

std::string outDir;

void writeSeed(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string dir = outDir + "/" + target;
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) finding("cannot write", path);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// Which slot of the stream target a library request stands for; -1: none
// (a request of the scenario's own set-up, whose answer is left out).  step
// is when the request left, javaAsked when Java's first request came (0:
// none came).
using SlotOf = std::function<int(const LibraryPacket&, size_t step, size_t javaAsked)>;

struct Converted {
    std::vector<Chunk> chunks;
};

Converted convert(const std::string& name, const Recording& r, const SlotOf& slotOf) {
    std::vector<size_t> steps;
    std::vector<LibraryPacket> sent = libraryPackets(r, &steps);
    std::map<int32_t, uint16_t> codes;
    Bytes requests;
    for (const LibraryPacket& p : sent) {
        if (p.type != 1) continue;
        codes[p.id] = p.code;
        requests.raw(p.bytes);
    }
    writeSeed("java_reader", name, requests.data());
    std::vector<JavaPacket> received = javaPackets(r, codes);
    size_t javaAsked = 0;
    for (const JavaPacket& p : received) {
        if (p.request && !javaAsked) javaAsked = p.step;
    }
    std::map<int32_t, int> slots;
    for (size_t i = 0; i < sent.size(); ++i) {
        if (sent[i].type == 1) slots[sent[i].id] = slotOf(sent[i], steps[i], javaAsked);
    }
    Converted out;
    for (const JavaPacket& p : received) {
        Chunk c;
        if (p.request) {
            c.op = kOpRaw;
            c.bytes = p.bytes;
        } else {
            int slot = slots.count(p.id) ? slots[p.id] : -1;
            if (slot < 0) continue;
            c.op = slot >= kSlotTables ? kOpAnswerNext : kOpAnswer;
            c.slot = static_cast<uint8_t>(slot);
            c.bytes = p.rest;
        }
        out.chunks.push_back(c);
    }
    return out;
}

void writeStream(const std::string& name, uint8_t kinds, const std::vector<Chunk>& chunks) {
    StreamInput input;
    input.kinds = kinds;
    input.chunks = chunks;
    writeSeed("stream", name, serializeStreamInput(input));
}

std::string handOff(int status, char* name) { return status == 0 && name ? name : ""; }

// Java runs one registered function with the given arguments: a call from
// native code into the server's own API, made on the connection it serves.
std::string invoke(const char* function, const std::vector<std::string>& arguments) {
    char* connection = nullptr;
    std::string conn = handOff(
        XNB_HANDOFF(xnbCallStaticObjectMethodI("pelo.nativebridge.NativeConnection", "current", "", &connection)),
        connection);
    char* array = nullptr;
    std::string arr = handOff(
        XNB_HANDOFF(xnbCreateArrayI("java.lang.Object", static_cast<int32_t>(arguments.size()), &array)), array);
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (!arguments[i].empty()) xnbSetObjectArrayElement(arr.c_str(), static_cast<int32_t>(i), arguments[i].c_str());
    }
    char* fn = nullptr;
    std::string fnName =
        handOff(XNB_HANDOFF(xnbCreateStringFromUTF8I(function, static_cast<int64_t>(strlen(function)), &fn)), fn);
    char* result = nullptr;
    int rc = XNB_HANDOFF(xnbCallObjectMethodI("invokeRegistered", "Ljava/lang/String;[Ljava/lang/Object;", conn.c_str(),
                                              &result, fnName.c_str(), arr.c_str()));
    return std::to_string(rc) + " " + (rc == 0 && result ? result : "");
}

// Boxed values of every letter, and a string, as Java objects.
std::vector<std::string> everyLetter() {
    std::vector<std::string> names;
    auto box = [&](const char* cls, const char* sig, auto value) {
        char* name = nullptr;
        names.push_back(handOff(XNB_HANDOFF(xnbInstantiateObjectI(cls, sig, &name, value)), name));
    };
    box("java.lang.Byte", "B", 7);
    box("java.lang.Character", "C", 'x');
    box("java.lang.Short", "S", -2);
    box("java.lang.Integer", "I", 42);
    box("java.lang.Long", "J", int64_t{1} << 40);
    box("java.lang.Float", "F", 1.5);
    box("java.lang.Double", "D", -0.25);
    box("java.lang.Boolean", "Z", 1);
    char* text = nullptr;
    names.push_back(handOff(XNB_HANDOFF(xnbCreateStringFromUTF8I("h\xc3\xa9llo", 6, &text)), text));
    names.push_back("");  // a null element: the letter "N"
    return names;
}

// ---- The table target's seeds, in its input format (see fuzz_tables.cpp).

struct TableSeed {
    Bytes b;
    TableSeed(int function, size_t structSize) {
        b.u8(static_cast<uint8_t>(function)).u8(static_cast<uint8_t>(structSize - 8));
        for (size_t i = 0; i < structSize; ++i) b.u8(static_cast<uint8_t>(i * 37));
    }
    static uint8_t letter(const char* letters, char c) { return static_cast<uint8_t>(strchr(letters, c) - letters); }
    TableSeed& field(char java, char native, uint8_t offset, uint8_t length, const std::string& name) {
        b.u8(letter("ZBCSIJFDT", java)).u8(letter("CcSsIiJjFDT", native)).u8(offset).u8(length);
        b.u8(static_cast<uint8_t>(name.size())).raw(name);
        return *this;
    }
    TableSeed& run(uint8_t count, uint8_t offset, const std::vector<std::string>& names) {
        b.u8(count).u8(offset);
        for (const std::string& n : names) {
            if (n.empty()) {
                b.u8(0xFF);
            } else {
                b.u8(static_cast<uint8_t>(n.size())).raw(n);
            }
        }
        return *this;
    }
    TableSeed& ok(const std::vector<uint8_t>& payload) {
        b.u8(0xFF).raw(payload);
        return *this;
    }
};

void tableSeeds() {
    // The tables of the population tests, answered as the fixture server answers.
    TableSeed fromObject(0, 24);
    fromObject.b.u8(4);
    fromObject.field('I', 's', 0, 0, "intValue")
        .field('T', 'T', 4, 8, "text")
        .field('D', 'F', 12, 0, "doubleValue")
        .field('Z', 'c', 16, 0, "booleanValue");
    fromObject.ok({0xFF, 0xFF, 0xFF, 0xFE})
        .ok({1})
        .ok({6, 'G', 'r', 0xC3, 0xBC, 0xC3, 0x9F})
        .ok({})
        .ok({0xBF, 0xD0, 0, 0, 0, 0, 0, 0})
        .ok({1});
    writeSeed("tables", "struct-from-object", fromObject.b.data());
    TableSeed toObject(1, 24);
    toObject.b.u8(3);
    toObject.field('I', 'i', 0, 0, "intValue").field('T', 'T', 4, 8, "text").field('C', 'S', 12, 0, "charValue");
    toObject.ok({}).ok({1}).ok({}).ok({}).ok({});
    writeSeed("tables", "object-from-struct", toObject.b.data());
    TableSeed bits(2, 8);
    bits.b.u8(1);
    bits.run(9, 0, {"flag0", "flag1", "", "flag3", "flag4", "flag5", "flag6", "flag7", "flag8"});
    for (int i = 0; i < 8; ++i) bits.ok({static_cast<uint8_t>(i % 2)});
    writeSeed("tables", "bits-from-booleans", bits.b.data());
    TableSeed booleans(3, 8);
    booleans.b.u8(2);
    booleans.run(3, 0, {"flag0", "", "flag2"}).run(2, 0, {"flag3", "flag4"});
    for (int i = 0; i < 4; ++i) booleans.ok({});
    writeSeed("tables", "booleans-from-bits", booleans.b.data());
}

void signatureSeeds() {
    // Signatures of the end-to-end tests' calls, then bytes for their arguments.
    const char* const signatures[] = {"",
                                      "I",
                                      "Z",
                                      "B",
                                      "C",
                                      "S",
                                      "J",
                                      "F",
                                      "D",
                                      "IJ",
                                      "IJDFS",
                                      "Ljava/lang/String;",
                                      "Ljava/lang/String;Ljava/lang/String;",
                                      "[I",
                                      "Ljava/lang/String;I",
                                      "Ljava/lang/String;[Ljava/lang/Object;",
                                      "ZBCSIJFDLjava/lang/String;[ILjava/lang/Object;",
                                      "[[D",
                                      "[Ljava/lang/String;"};
    int n = 0;
    for (const char* s : signatures) {
        Bytes b;
        b.raw(s).u8(0);
        for (int i = 0; i < 8; ++i)
            b.i64(int64_t{0x0102030405060708} * (i + 1)).u8(static_cast<uint8_t>(6 + i)).raw("sample");
        writeSeed("signature", "signature-" + std::to_string(n++), b.data());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    outDir = argv[1];
    mkdir(outDir.c_str(), 0755);
    for (const Offered& f : kOffered) xnbRegisterNativeFunction(f.name, f.function);
    e2e::JavaServer server;
    std::string failure = e2e::startJavaServer(&server, 60000);
    if (!failure.empty()) finding("the Java server did not start", failure);
    socketPath = server.socketPath;

    auto always = [](int slot) { return [slot](const LibraryPacket&, size_t, size_t) { return slot; }; };
    std::map<std::string, std::vector<Chunk>> parts;
    auto scenario = [&](const std::string& name, uint8_t kinds, const std::function<void()>& body,
                        const SlotOf& slotOf) {
        Converted c = convert(name, record(body), slotOf);
        writeStream(name, kinds, c.chunks);
        parts[name] = c.chunks;
    };

    scenario(
        "int-field", 1 << kSlotInt,
        [] {
            int32_t v;
            xnbGetIntField("sample", "intValue", &v);
        },
        always(kSlotInt));
    scenario(
        "string-bytes", 1 << kSlotString,
        [] {
            char* bytes = nullptr;
            int64_t n = 0;
            xnbGetStringAsUTF8("greeting", &bytes, &n);
            xnbReleaseString(bytes);
        },
        always(kSlotString));
    scenario(
        "object-field", 1 << kSlotObject,
        [] {
            char* name = nullptr;
            XNB_HANDOFF(xnbGetObjectFieldI("sample", "text", &name));
        },
        always(kSlotObject));
    scenario(
        "object-array", 1 << kSlotArray,
        [] {
            char* array = nullptr;
            std::string a = handOff(XNB_HANDOFF(xnbGetObjectFieldI("sample", "strings", &array)), array);
            char* names[kArrayLength];
            XNB_HANDOFF(xnbGetObjectArrayElementsI(a.c_str(), 0, kArrayLength, names));
            xnbReleaseObjectReference(a.c_str());
        },
        [](const LibraryPacket& p, size_t, size_t) { return p.code == 38 ? kSlotArray : -1; });
    scenario(
        "tables", 1 << kSlotTables,
        [] {
            unsigned char s[24] = {};
            NBFieldworking fromObject[] = {{"intValue", 'I', 's', 0, 0},
                                           {"text", 'T', 'T', 4, 8},
                                           {"doubleValue", 'D', 'F', 12, 0},
                                           {"booleanValue", 'Z', 'c', 16, 0}};
            xnbPopulateStructFromObject("sample", s, fromObject, 4);
            const char* flags[] = {"flag0", nullptr, "flag2"};
            NBBitfieldDescriptor bits[] = {{flags, 3, 20}};
            xnbPopulateBitfieldsFromBooleans("sample", s, bits, 1);
            NBFieldworking toObject[] = {{"intValue", 'I', 'i', 0, 0}, {"text", 'T', 'T', 4, 8}};
            xnbPopulateObjectFromStruct("sample", s, toObject, 2);
        },
        [](const LibraryPacket& p, size_t, size_t) { return p.object() == "sample" ? kSlotTables : kSlotOther; });

    // Every kind at once, answered in turn.
    std::vector<Chunk> all;
    for (const char* name : {"int-field", "string-bytes", "object-field", "object-array", "tables"}) {
        all.insert(all.end(), parts[name].begin(), parts[name].end());
    }
    writeStream("every-kind", 0x1F, all);

    // Java runs functions.  The set-up on this side (boxed values, the
    // array, the call into the server's API) is left out; what a function
    // asks of Java while Java waits for it is answered as the other slot.
    struct Run {
        const char* function;
        bool everyLetter;
    };
    for (Run run : {Run{"echoI", true}, Run{"echoD", true}, Run{"echoO", true}, Run{"echoT", false},
                    Run{"echoV", false}, Run{"nested", false}, Run{"fail", true}, Run{"partial", true},
                    Run{"status7", false}, Run{"noResult", true}, Run{"unset", false}}) {
        std::string name = std::string("java-runs-") + run.function;
        Recording r = record([&] {
            std::vector<std::string> arguments = everyLetter();
            if (!run.everyLetter) arguments = {arguments[8], arguments[3]};  // a string, an int
            std::string outcome = invoke(run.function, arguments);
            fprintf(stderr, "%s: %s\n", name.c_str(), outcome.c_str());
        });
        // While Java waits for the function, only the function asks Java anything.
        Converted c = convert(name, r, [](const LibraryPacket&, size_t step, size_t javaAsked) {
            return javaAsked != 0 && step > javaAsked ? kSlotOther : -1;
        });
        writeStream(name, 0, c.chunks);
        std::vector<Chunk> withRequesters = parts["int-field"];
        withRequesters.insert(withRequesters.begin(), c.chunks.begin(), c.chunks.end());
        writeStream(name + "-with-a-request-in-flight", 1 << kSlotInt, withRequesters);
    }
    // Java asks the process to exit, with a request in flight.
    std::vector<Chunk> exitChunks = {Chunk{kOpRaw, 0, std::string("\x01\x00\x00\x00\x07\x00\x03", 7)}};
    writeStream("java-asks-to-exit", 1 << kSlotInt, exitChunks);

    tableSeeds();
    signatureSeeds();
    e2e::stopJavaServer(&server, 10000);
    return 0;
}
