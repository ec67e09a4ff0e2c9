/* first_paths.c: app.c by the path the C header had first, which still serves. */
#include <peloNativeBridge.h>
#ifndef PELO_NATIVE_BRIDGE_H
#error "<peloNativeBridge.h> does not bring the C interface"
#endif

#include "app.c"
