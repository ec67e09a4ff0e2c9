// no_destructor.h: storage for an object of the process that must outlive every thread using it.
#pragma once

namespace pnb {

// Storage for a global whose destructor must never run: the connection is
// ended by the exit handler, not by static destruction, which could run
// while the socket-reading thread still uses it.
template <class T>
union NoDestructor {
    constexpr NoDestructor() : value() {}
    ~NoDestructor() {}
    T value;
};

}  // namespace pnb
