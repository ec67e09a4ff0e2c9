// connection.h: connection state, set-up and tear-down, process-environment settings.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace pnb {

// The connection's descriptor, -1 while there is none.  Changed under
// nativeBridgeLock; read without it by the primitives and by the cheap
// "already connected" test.
extern std::atomic<int> bridgeFd;
extern pthread_t readingThread;
extern int terminatingBridge;
extern int processShouldExitOnError;
extern std::atomic<int> processIsExiting;

struct KivInfo {
    int32_t enabled;
    uint16_t mode;
    int32_t firstFunctionTagged;
};
extern KivInfo kivInfo;

// The default server path's file name, after the socket directory.
inline constexpr const char* kDefaultServerFileName = "NativeBridgeServer";
inline constexpr const char* kDefaultSocketDirectory = "/tmp/console/";

// Step 1 of every request: connects to the default server path unless a
// connection exists.
int createDefaultConnection();
void terminateNativeBridge();
void cancelSocketReadingThread();
void nbProcessExit();
void getKIVInfo();

// True while the socket-reading thread should stop at the next packet.
bool readerStopRequested();
// Blocks until a packet's first byte can be read (0), or the reader has
// been asked to stop (1), or polling failed (status).
int waitForNextPacket();

}  // namespace pnb
