// config.hpp: what the C++ headers need of the compiler, checked once for all of them.
//
// Below C++20 the headers stop with one #error and leave out everything
// else, so that the error is the only one; the C header, which serves C99
// and C++ of every standard, stays usable beside it.
#ifndef PELO_NATIVE_BRIDGE_DETAIL_CONFIG_HPP
#define PELO_NATIVE_BRIDGE_DETAIL_CONFIG_HPP

// MSVC keeps __cplusplus at 199711L unless asked otherwise; _MSVC_LANG
// gives the standard in use.
#if defined(_MSVC_LANG) && _MSVC_LANG > __cplusplus
#define PELO_CPLUSPLUS _MSVC_LANG
#elif defined(__cplusplus)
#define PELO_CPLUSPLUS __cplusplus
#else
#define PELO_CPLUSPLUS 0L
#endif

#if PELO_CPLUSPLUS >= 202002L
#define PELO_CPP20 1
#else
#define PELO_CPP20 0
#error \
    "peloNativeBridge: the C++ headers need C++20 or later (-std=c++20, /std:c++20); below C++20 include only the C header <peloNativeBridge/peloNativeBridge.h>"
#endif

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#define PELO_EXCEPTIONS 1
#else
#define PELO_EXCEPTIONS 0
#endif

#endif  // PELO_NATIVE_BRIDGE_DETAIL_CONFIG_HPP
