// process.cpp: the process's one-time set-up, its settings from the environment, the thread-record key and the exit handler.
#include "runtime/process.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/locks.h"
#include "runtime/status.h"

namespace pnb {

namespace {

pthread_once_t processOnce = PTHREAD_ONCE_INIT;
pthread_key_t recordKey;
// Registration is on with mode 0 unless BRIDGE_KIV_INFO says otherwise; 0 is also what "temp"
// gives.
KivSettings kiv = {true, 0};
std::atomic<int64_t> requestTimeoutMilliseconds{0};

pthread_once_t exitHandlerOnce = PTHREAD_ONCE_INIT;
// Null until registerExitHandler() sets it; the exit handler calls it without a check.
std::atomic<EndConnectionAtExit> endConnection{nullptr};
std::atomic<bool> exiting{false};

// Without a record the library cannot report anything at all, so this
// failure ends the process.
[[noreturn]] void exitUnreportable(const char* call, int errorNumber) {
    dmsg(2, "%s failed with errno %d: %s", call, errorNumber, strerror(errorNumber));
    exit(150);
}

// "none" turns registration off and leaves the mode alone. A text that matches no name exactly,
// case included, changes nothing and gives no warning.
void readKivSetting() {
    const char* setting = getenv("BRIDGE_KIV_INFO");
    if (!setting) return;
    static const struct {
        const char* name;
        uint16_t mode;
    } modes[] = {{"temp", 0}, {"perm", 1}, {"pa", 2}, {"noasync", 3}};
    if (strcmp(setting, "none") == 0) {
        kiv.enabled = false;
        return;
    }
    for (const auto& m : modes) {
        if (strcmp(setting, m.name) == 0) kiv.mode = m.mode;
    }
}

void readRequestTimeoutSetting() {
    const char* setting = getenv("PELO_REQUEST_TIMEOUT_MS");
    if (!setting) return;
    char* end = nullptr;
    // strtoll() sets errno on overflow but does not clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    long long milliseconds = strtoll(setting, &end, 10);
    // Anything but a plain number of milliseconds leaves requests unlimited.
    if (errno != 0 || end == setting || *end != '\0' || milliseconds < 0) {
        warnUnusableSetting("PELO_REQUEST_TIMEOUT_MS", setting,
                            "it takes a whole number of milliseconds, 0 for none; requests wait without a limit");
        return;
    }
    requestTimeoutMilliseconds.store(milliseconds, std::memory_order_relaxed);
}

void setUpProcess() {
    // releaseThreadLocalStorage is the key's destructor: it runs at the end of a thread whose
    // record is not null.
    int rc = pthread_key_create(&recordKey, releaseThreadLocalStorage);
    if (rc != 0) exitUnreportable("pthread_key_create()", rc);
    readKivSetting();
    readRequestTimeoutSetting();
}

// Ends the connection as the process exits.
void nbProcessExit() {
    dmsg(1, "atexit() handler running.\n");
    if (kiv.enabled) endConnection.load()(locksHeldByThisThread() == 0);
    // Set last, so processIsExiting() still says false while the connection is being ended.
    exiting.store(true);
}

// pthread_once() takes a function without arguments, so this wraps the atexit() call.
void registerExitHandlerNow() { atexit(nbProcessExit); }

}  // namespace

void initializeProcess() { pthread_once(&processOnce, setUpProcess); }

pthread_key_t threadRecordKey() { return recordKey; }

const KivSettings& kivSettings() {
    initializeProcess();
    return kiv;
}

// Does not run the set-up itself: before initializeProcess() it gives 0, no limit.
int64_t processRequestTimeoutMilliseconds() { return requestTimeoutMilliseconds.load(std::memory_order_relaxed); }

bool reuseInvocationThreads() {
    // The static is initialised once, even with several threads asking, so later changes to the
    // environment have no effect. Unset or empty means false without a warning; any other text but
    // "reuse" means false with one.
    static const bool reuse = [] {
        const char* setting = getenv("PELO_INVOCATION_THREADS");
        if (setting && *setting != '\0' && strcmp(setting, "reuse") != 0) {
            warnUnusableSetting("PELO_INVOCATION_THREADS", setting,
                                "it takes \"reuse\"; each invocation gets a thread of its own");
        }
        return setting && strcmp(setting, "reuse") == 0;
    }();
    return reuse;
}

int invocationThreadLimit() {
    static const int limit = [] {
        const char* setting = getenv("PELO_INVOCATION_THREAD_LIMIT");
        if (!setting || *setting == '\0') return kDefaultInvocationThreadLimit;
        char* end = nullptr;
        errno = 0;
        long value = strtol(setting, &end, 10);
        // The range is checked while the value is still a long, before it is narrowed to int.
        // "250" gives 250; "0", "12x" and a number above INT_MAX give a warning and 4096.
        if (errno != 0 || end == setting || *end != '\0' || value < 1 || value > INT_MAX) {
            char instead[96];
            snprintf(instead, sizeof instead, "it takes a whole number of threads, 1 or more; %d run at most",
                     kDefaultInvocationThreadLimit);
            warnUnusableSetting("PELO_INVOCATION_THREAD_LIMIT", setting, instead);
            return kDefaultInvocationThreadLimit;
        }
        return static_cast<int>(value);
    }();
    return limit;
}

void registerExitHandler(EndConnectionAtExit end) {
    EndConnectionAtExit none = nullptr;
    // Only a null is replaced, so a later caller's end is ignored. It is stored before the handler
    // is registered, so the handler finds it set.
    endConnection.compare_exchange_strong(none, end);
    pthread_once(&exitHandlerOnce, registerExitHandlerNow);
}

bool processIsExiting() { return exiting.load(std::memory_order_relaxed); }

// Changes the flag alone; the exit handler does not run and the connection is left as it is.
void markProcessExitingForTest(bool now) { exiting.store(now); }

}  // namespace pnb
