// functions.h: a native function that more than one fault test registers.
#pragma once

#include "peloNativeBridge.h"

namespace faults {

// Java runs it with one string argument; the text comes back with "!"
// added, as a new string: a string both ways through Java, one request each.
int shout(RequestToInvokeFunction* h);

}  // namespace faults
