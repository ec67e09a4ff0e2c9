// without_descriptor.cpp: C++ types without a Java type must not compile where the layer needs one.
//
// PELO_CASE picks the use; 0 is the same code with types that have one,
// which must compile, so a failure of the others is the type's alone.
#include <cstdint>
#include "peloNativeBridge.hpp"

#if PELO_CASE == 0
using Argument = int32_t;
using Returned = int32_t;
using Parameter = int32_t;
using MemberType = int32_t;
#else
using Argument = std::conditional_t<PELO_CASE == 1, unsigned, int32_t>;
using Returned = std::conditional_t<PELO_CASE == 2, unsigned, int32_t>;
using Parameter = std::conditional_t<PELO_CASE == 3, unsigned, int32_t>;
using MemberType = std::conditional_t<PELO_CASE == 4, long double, int32_t>;
#endif

struct Record {
    MemberType member;
};

pelo::Result<Returned> call(const pelo::Object& object) { return object.tryCall<Returned>("m", Argument{7}); }

pelo::Result<void> registerIt() {
    return pelo::tryRegisterFunction("f", [](Parameter) { return int32_t{1}; });
}

pelo::Fields<Record> table() { return pelo::fields<Record>(&Record::member, "member"); }
