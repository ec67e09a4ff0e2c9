// invocation.h: the service that serves Java's requests to the native process.
#pragma once

#include <cstdint>

namespace pnb {

class Connection;

// The socket-reading thread's handling of a request of the Java side (a
// packet of type 1), once its id has been read: a function to run is read
// whole and handed to an invocation thread of the connection, a request to
// exit ends the process.  0 lets the reader go on; anything else ends the
// connection.  The set-up code hands it to each connection it starts.
int serveRequestFromJava(Connection& connection, int32_t requestId);

// For tests: the next complete request names what the process was started
// for, as the first one does.
void forgetFirstFunctionForTest();

}  // namespace pnb
