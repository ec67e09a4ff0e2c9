// peloNativeBridge.hpp: the typed C++ layer, under the include path it had first.
// New code includes <peloNativeBridge/peloNativeBridge.hpp> (C++20).
#include "peloNativeBridge/peloNativeBridge.hpp"
