// threads.cpp: starting the library's own threads.
#include "runtime/threads.h"

#include "runtime/status.h"

namespace pnb {

// Builds the thread from a temporary attribute object, which is destroyed on every path once
// initialised; if setting the detach state fails, no thread is created and that status is
// returned.
int startThread(pthread_t* thread, bool detached, void* (*body)(void*), void* argument) {
    pthread_attr_t attributes;
    if (int rc = PNB_PTHREAD(pthread_attr_init, &attributes)) return rc;
    int rc = PNB_PTHREAD(pthread_attr_setdetachstate, &attributes,
                         detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    if (rc == 0) rc = PNB_PTHREAD(pthread_create, thread, &attributes, body, argument);
    pthread_attr_destroy(&attributes);
    return rc;
}

}  // namespace pnb
