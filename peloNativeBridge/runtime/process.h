// process.h: what the process has once, whatever its connections: its set-up, settings, thread-record key and exit handler.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace pnb {

// One-time process set-up; every entry point that can come before a
// connection, or that touches the per-thread record, runs it first.
void initializeProcess();
// The key of the per-thread record; initializeProcess() made it.
pthread_key_t threadRecordKey();

// The process-environment service as BRIDGE_KIV_INFO sets it up: whether
// threads register with it at all, and the mode they register with.
struct KivSettings {
    bool enabled;
    uint16_t mode;
};
const KivSettings& kivSettings();
// Milliseconds (PELO_REQUEST_TIMEOUT_MS, read at set-up); 0: no limit.
// Threads that never set their own use it.
int64_t processRequestTimeoutMilliseconds();
// PELO_INVOCATION_THREADS=reuse, read when first asked.
bool reuseInvocationThreads();
// PELO_INVOCATION_THREAD_LIMIT, read when first asked: how many invocation
// threads may run at once.
int invocationThreadLimit();
inline constexpr int kDefaultInvocationThreadLimit = 4096;

// How the exit handler ends the connection: orderly (closed as
// xnbCloseNativeBridgeConnection() closes it) when the exiting thread holds
// no lock, else by only telling the reader and the peer that it is over,
// since an orderly close would wait for the lock that thread holds.
using EndConnectionAtExit = void (*)(bool orderly);
// Registers the exit handler, once however often it is asked; it ends the
// connection with end, which the first registration gives.
void registerExitHandler(EndConnectionAtExit end);
// True once the exit handler has run: nothing is traced any more.
bool processIsExiting();
// For tests: makes the process count as exiting, or no longer.
void markProcessExitingForTest(bool exiting);

}  // namespace pnb
