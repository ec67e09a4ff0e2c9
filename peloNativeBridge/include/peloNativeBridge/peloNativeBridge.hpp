// peloNativeBridge.hpp: the typed C++ layer over the C interface, whole; needs C++20.
//
// Header only; every call goes through the functions of peloNativeBridge.h,
// so the C interface and its symbols are all a program links against.  The
// layer is kept in a header per concern, each usable alone:
//
//   errors.hpp      pelo::Error, pelo::BridgeError, pelo::FunctionError and the
//                   pelo::Result of the try forms
//   connection.hpp  pelo::Connection: the connection to the Java side, closed
//                   when it goes, and the objects it hands out
//   objects.hpp     pelo::Object: Java object names, calls, fields, constructors
//   arrays.hpp      pelo::Array<T>
//   structures.hpp  pelo::fields and pelo::bitfields: copies between Java objects
//                   and native structures
//   functions.hpp   native functions that Java runs: pelo::registerFunction,
//                   pelo::runFunction
//   batch.hpp       pelo::Batch: many requests in one round trip, each with a
//                   pelo::Pending<T> handle to its result
//
// Errors.  Every operation has two forms.  The plain one (call, get, set,
// construct, ...) throws pelo::BridgeError with the status and the thread's
// last error text.  The try form (tryCall, tryGet, trySet, tryConstruct, ...)
// never throws and returns a pelo::Result<T> holding the value or a
// pelo::Error; it is all there is when the program is built without
// exceptions.
//
// Below C++20 the header stops with one #error; the C header it includes
// stays usable from C++ of any standard.
#ifndef PELO_NATIVE_BRIDGE_HPP
#define PELO_NATIVE_BRIDGE_HPP

#include "detail/config.hpp"
#include "peloNativeBridge.h"
#if PELO_CPP20

#include "arrays.hpp"
#include "batch.hpp"
#include "connection.hpp"
#include "errors.hpp"
#include "functions.hpp"
#include "objects.hpp"
#include "structures.hpp"

#endif  // PELO_CPP20
#endif  // PELO_NATIVE_BRIDGE_HPP
