// kiv.cpp: the process-environment service, which registers threads and logs what it is told.
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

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

// The areas mean nothing to this stand-in, but it fills each one whole, so
// a caller passing a smaller area than promised is caught under ASan.
void clearArea(void* area, size_t size) {
    if (area != nullptr) std::memset(area, 0, size);
}

}  // namespace

extern "C" PELO_PLATFORM_API int kivSetup(uint16_t mode, void* workArea, void* registrationArea,
                                         void* statusArea) {
    long tid = static_cast<long>(gettid());
    int result = refusal();
    logLine("%ld setup %u", tid, static_cast<unsigned>(mode));
    clearArea(workArea, KIV_WORK_AREA_SIZE);
    clearArea(registrationArea, KIV_WORK_AREA_SIZE);
    clearArea(statusArea, KIV_STATUS_AREA_SIZE);
    return result;
}

extern "C" PELO_PLATFORM_API int kivSetUserTag(const char* tag, void* statusArea) {
    logLine("%ld tag %s", static_cast<long>(gettid()), tag != nullptr ? tag : "(null)");
    clearArea(statusArea, KIV_STATUS_AREA_SIZE);
    return 0;
}

extern "C" PELO_PLATFORM_API int kivUnset(void* registrationArea, void* statusArea) {
    logLine("%ld unset", static_cast<long>(gettid()));
    clearArea(registrationArea, KIV_WORK_AREA_SIZE);
    clearArea(statusArea, KIV_STATUS_AREA_SIZE);
    return 0;
}
