// request_names.cpp: what each request code asks, in words, from the table of request codes.
#include "runtime/request_names.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "runtime/java_types.h"
#include "runtime/wire.h"

namespace pnb {

namespace {

struct Request {
    uint16_t first;
    int family;
    const char* text;  // a family's names its type where it says %s
};
#define PNB_REQUEST_ROW(constant, first, family, text) {first, family, text},
constexpr Request requests[] = {PNB_REQUESTS_TO_JAVA(PNB_REQUEST_ROW)};
#undef PNB_REQUEST_ROW
static_assert(std::all_of(std::begin(requests), std::end(requests),
                          [](const Request& r) { return r.family <= int(std::size(kJavaTypeNames)); }),
              "a family of request codes runs through the Java types, void last");

}  // namespace

const char* requestName(uint16_t code) {
    static thread_local char name[40];
    for (const Request& r : requests) {
        if (code < r.first || code >= r.first + r.family) continue;
        if (r.family == 1) return r.text;
        snprintf(name, sizeof name, r.text, kJavaTypeNames[code - r.first]);
        return name;
    }
    return "unknown request";
}

}  // namespace pnb
