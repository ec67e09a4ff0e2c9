// invoke_support.h: the peer's side of Java's requests to run native functions, for the tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peloNativeBridge.h"
#include "primitives.h"
#include "scripted_peer.h"

namespace pnbtest {

// An argument list: Args().i(7).o("obj").n()
class Args {
public:
    Args& b(int8_t v) { return add('B', Bytes().u8(static_cast<uint8_t>(v))); }
    Args& c(uint16_t v) { return add('C', Bytes().u16(v)); }
    Args& s(int16_t v) { return add('S', Bytes().i16(v)); }
    Args& i(int32_t v) { return add('I', Bytes().i32(v)); }
    Args& j(int64_t v) { return add('J', Bytes().i64(v)); }
    Args& f(float v) { return add('F', Bytes().f32(v)); }
    Args& d(double v) { return add('D', Bytes().f64(v)); }
    Args& z(uint8_t v) { return add('Z', Bytes().u8(v)); }
    Args& o(std::string_view name) { return add('O', Bytes().utf(name)); }
    Args& n() { return add('N', Bytes()); }
    // Any letter with any bytes, for letters the library must refuse.
    Args& add(char letter, const Bytes& value) {
        body_.u8(static_cast<uint8_t>(letter)).raw(value.data());
        ++count_;
        return *this;
    }
    Bytes bytes() const { return Bytes().u16(count_).raw(body_.data()); }

private:
    uint16_t count_ = 0;
    Bytes body_;
};

// Java's request to run a registered function (code 2) or a symbol (code 1).
inline Bytes byName(int32_t id, std::string_view name, const Args& args = Args()) {
    return Bytes().u8(1).i32(id).u16(2).utf(name).raw(args.bytes().data());
}
inline Bytes bySymbol(int32_t id, std::string_view object, std::string_view symbol, const Args& args = Args()) {
    return Bytes().u8(1).i32(id).u16(1).utf(object).utf(symbol).raw(args.bytes().data());
}

// One response of the library, either form.
struct Response {
    int32_t id = 0;
    int32_t status = -1;
    char letter = 0;             // success form
    std::vector<uint8_t> value;  // success form: the bytes after the letter (UTF count included)
    std::string message;         // error form
    int32_t systemCode = 0;
    int32_t componentCode = 0;
};

inline Response readResponse(ScriptedPeer& peer) {
    Response r;
    EXPECT_EQ(peer.readU8(), 2) << "packet type";
    r.id = peer.readI32();
    r.status = peer.readI32();
    if (r.status != 0) {
        r.message = peer.readUTF();
        r.systemCode = peer.readI32();
        r.componentCode = peer.readI32();
        return r;
    }
    r.letter = static_cast<char>(peer.readU8());
    if (r.letter == 'O') {
        uint16_t n = peer.readU16();
        auto text = peer.read(n);
        r.value = Bytes().u16(n).raw(std::string(text.begin(), text.end())).data();
    } else {
        r.value = peer.read(widthOfLetter(r.letter));
    }
    return r;
}

// The library's blocks once the invocation threads have finished with
// theirs: they free the record after the response has left.
inline uint64_t settledBlocks() {
    uint64_t last = outstandingBlocks();
    int steady = 0;
    for (int i = 0; i < 500 && steady < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        uint64_t now = outstandingBlocks();
        steady = now == last ? steady + 1 : 0;
        last = now;
    }
    return last;
}

// A file in the test's scratch directory, removed when the test ends.
class ScratchFile {
public:
    explicit ScratchFile(const std::string& stem) {
        path_ = testing::TempDir() + stem + "." + std::to_string(getpid());
        unlink(path_.c_str());
    }
    ~ScratchFile() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }
    std::vector<std::string> lines() const { return linesOf(path_); }
    static std::vector<std::string> linesOf(const std::string& path) {
        std::ifstream in(path);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::string path_;
};

}  // namespace pnbtest
