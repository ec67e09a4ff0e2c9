// version.cpp: the version of the library, as its header states it.
#include "peloNativeBridge.h"

extern "C" XNB_API const char* xnbGetVersion(void) { return XNB_VERSION_STRING; }
