// below_cpp20.cpp: a program of an earlier standard than C++20 that includes a C++ header.
//
// PELO_HEADER names the header.  Its own code uses only the C interface, so
// that the header's one #error is the only error there is.
#include PELO_HEADER

int main() { return xnbGetVersion() != 0 ? 0 : 1; }
