// first_paths.cpp: app.cpp by the paths the headers had first, which still serve.
#include <peloNativeBridge.hpp>
#if !defined(PELO_NATIVE_BRIDGE_HPP) || !defined(PELO_NATIVE_BRIDGE_H)
#error "<peloNativeBridge.hpp> does not bring the C++ layer and the C interface"
#endif

#include "app.cpp"
