// handoff.h: returned object names wait in the thread's record until the caller gives storage.
#pragma once

#include <cstdint>

namespace pnb {

// Read one object name (or a counted list) from a response payload and
// leave it pending for the caller's xnbUnloadAlloca(); "null" becomes a
// null pointer.  A newer hand-off replaces (and frees) a pending one.
int readObjectNameForAlloca(char** destination);
int readObjectNamesForAlloca(char** destination);
// The same for a list, storing at most maxCount names: extra names are
// read and dropped so the stream stays in step, and *received gets the
// count Java sent (the caller turns a count other than maxCount into 21).
int readObjectNamesForAlloca(char** destination, int32_t maxCount, int32_t* received);
// Reads one object name into *destination as a buffer of the caller's
// own (given back with xnbReleaseString()); "null" becomes a null pointer.
int readObjectNameAsOwn(char** destination);
// Frees whatever hand-off the calling thread has pending; nothing is then pending.
void discardPendingNames();

}  // namespace pnb
