// kiv.cpp: the process-environment service, which registers threads, checks their unsets and logs what it is told.
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "append_line.h"
#include "peloPlatform.h"

namespace {

// The environment is read on every call, not cached: these calls are few
// (one per thread at most), and a test can then point them elsewhere.
int refusal() {
    const char* value = getenv("PELO_KIV_REFUSE");
    if (value == nullptr || value[0] == '\0') return 0;
    char* end = nullptr;
    errno = 0;
    long number = std::strtol(value, &end, 10);
    if (*end != '\0') return 0;  // not a number: no refusal
    if (errno == ERANGE || number > INT_MAX) return INT_MAX;
    if (number < INT_MIN) return INT_MIN;
    return static_cast<int>(number);
}

void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char* format, ...) {
    int fd = peloPlatform::openAppendLog(getenv("PELO_KIV_LOG"));
    if (fd < 0) return;
    va_list args;
    va_start(args, format);
    peloPlatform::appendLineV(fd, format, args);
    va_end(args);
    peloPlatform::closeAppendLog(fd);
}

// The stand-in fills each area whole, so a caller passing a smaller area
// than promised is caught under ASan.
void clearArea(void* area, size_t size) {
    if (area != nullptr) std::memset(area, 0, size);
}

// A registration is named by what its setup wrote into the registration
// area: a mark and a number no other registration has.  The number stays
// live, for the thread that registered, until the unset that names it, so
// an unset given fresh areas, a stale copy or another thread's area shows.
struct Token {
    char mark[8];
    uint64_t number;
};
constexpr char kTokenMark[8] = {'p', 'e', 'l', 'o', 'K', 'I', 'V', '\0'};
static_assert(sizeof(Token) <= KIV_WORK_AREA_SIZE);

std::atomic<uint64_t> lastTokenNumber{0};

// The calling thread's live registrations.  Nothing here needs freeing: a
// main thread that ends with pthread_exit() runs no thread_local
// destructors.  A thread rarely holds more than one; past the room, the
// oldest is forgotten and its unset is then logged as wrong.
constexpr size_t kLiveRoom = 16;
thread_local uint64_t liveRegistrations[kLiveRoom];
thread_local size_t liveCount = 0;

void writeToken(void* registrationArea) {
    Token token{};
    std::memcpy(token.mark, kTokenMark, sizeof token.mark);
    token.number = lastTokenNumber.fetch_add(1, std::memory_order_relaxed) + 1;
    std::memcpy(registrationArea, &token, sizeof token);
    if (liveCount == kLiveRoom) {
        std::copy(liveRegistrations + 1, liveRegistrations + kLiveRoom, liveRegistrations);
        --liveCount;
    }
    liveRegistrations[liveCount++] = token.number;
}

// True when the area names a live registration of the calling thread,
// which is then over.
bool endRegistrationNamedBy(const void* registrationArea) {
    if (registrationArea == nullptr) return false;
    Token token;
    std::memcpy(&token, registrationArea, sizeof token);
    if (std::memcmp(token.mark, kTokenMark, sizeof token.mark) != 0) return false;
    uint64_t* end = liveRegistrations + liveCount;
    uint64_t* live = std::find(liveRegistrations, end, token.number);
    if (live == end) return false;
    std::copy(live + 1, end, live);
    --liveCount;
    return true;
}

}  // namespace

extern "C" PELO_PLATFORM_API int kivSetup(uint16_t mode, void* workArea, void* registrationArea, void* statusArea) {
    long tid = static_cast<long>(gettid());
    int result = refusal();
    logLine("%ld setup %u", tid, static_cast<unsigned>(mode));
    clearArea(workArea, KIV_WORK_AREA_SIZE);
    clearArea(registrationArea, KIV_WORK_AREA_SIZE);
    clearArea(statusArea, KIV_STATUS_AREA_SIZE);
    if (result == 0 && registrationArea != nullptr) writeToken(registrationArea);
    return result;
}

extern "C" PELO_PLATFORM_API int kivSetUserTag(const char* tag, void* statusArea) {
    logLine("%ld tag %s", static_cast<long>(gettid()), tag != nullptr ? tag : "(null)");
    clearArea(statusArea, KIV_STATUS_AREA_SIZE);
    return 0;
}

extern "C" PELO_PLATFORM_API int kivUnset(void* registrationArea, void* statusArea) {
    long tid = static_cast<long>(gettid());
    clearArea(statusArea, KIV_STATUS_AREA_SIZE);
    if (!endRegistrationNamedBy(registrationArea)) {
        logLine("%ld unset names no live registration", tid);
        return 1;
    }
    logLine("%ld unset", tid);
    clearArea(registrationArea, KIV_WORK_AREA_SIZE);
    return 0;
}
