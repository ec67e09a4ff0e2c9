// threads.h: starting the library's own threads.
#pragma once

#include <pthread.h>

namespace pnb {

// Starts body(argument) on a new thread, detached or joinable (*thread is
// set either way).  0, or 20 with a text naming the pthread call that failed.
int startThread(pthread_t* thread, bool detached, void* (*body)(void*), void* argument);

}  // namespace pnb
