// codes_test.cpp: the library's status and request codes are exactly the rows of the table the Java server is built from.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "peloNativeBridge.h"
#include "runtime/request_names.h"
#include "runtime/status.h"

namespace {

// The fields of a table row, which runs of tabs keep apart.
std::vector<std::string> fieldsOf(const std::string& line) {
    // A run of tabs counts as one separator, so "a", two tabs, "b" gives {"a", "b"} and an empty
    // column cannot be written. That is why rows use "-" for a missing value. Tabs at the end of a
    // line add no field.
    std::vector<std::string> fields;
    size_t at = 0;
    while (at < line.size()) {
        size_t end = line.find('\t', at);
        if (end == std::string::npos) end = line.size();
        fields.push_back(line.substr(at, end - at));
        at = line.find_first_not_of('\t', end);
        if (at == std::string::npos) break;
    }
    return fields;
}

struct Status {
    int code;
    std::string pattern;  // "-" for none
    std::string text;
};

struct Request {
    int first;
    int family;
    std::string text;
};

// Both kinds of row are keyed by the name in their second field, so a repeated name replaces the
// earlier row.
struct Table {
    std::map<std::string, Status> statuses;
    std::map<std::string, std::string> olderNames;  // older name -> name
    std::map<std::string, Request> toJava;
};

// The file is read on the first call and kept for the life of the process, so pointers into the
// table stay valid between tests.
const Table& table() {
    static const Table parsed = [] {
        Table t;
        std::ifstream in(PELO_CODES_TABLE);
        EXPECT_TRUE(in) << PELO_CODES_TABLE;
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::vector<std::string> f = fieldsOf(line);
            if (f[0] == "status") {
                t.statuses[f[1]] = {std::stoi(f[2]), f[3], f[4]};
                // Each older name points at the current name, not at the code.
                if (f[5] != "-") t.olderNames[f[5]] = f[1];
            } else if (f[0] == "to-java") {
                t.toJava[f[1]] = {std::stoi(f[2]), std::stoi(f[3]), f[4]};
            }
        }
        return t;
    }();
    return parsed;
}

// Returns null when no row has the code, which the tests read as "this number must be unknown to
// the library".
const Status* statusOfCode(int code) {
    for (const auto& [name, status] : table().statuses) {
        if (status.code == code) return &status;
    }
    return nullptr;
}

TEST(CodeTable, TheHeaderDefinesTheTablesStatusesAndTheirOlderNamesAndNoOthers) {
    std::map<std::string, std::string> defined;
    std::ifstream in(PELO_HEADER_MACROS);
    ASSERT_TRUE(in) << PELO_HEADER_MACROS;
    const std::string define = "#define XNB_STATUS_";
    std::string line;
    while (std::getline(in, line)) {
        // A line such as "#define XNB_STATUS_A 5" is stored as "A" -> "5". Values stay text, so an
        // alias is seen as the macro name it expands to, not as its number.
        if (line.compare(0, define.size(), define) != 0) continue;
        size_t space = line.find(' ', define.size());
        defined[line.substr(define.size(), space - define.size())] = line.substr(space + 1);
    }
    std::map<std::string, std::string> expected;
    for (const auto& [name, status] : table().statuses) expected[name] = std::to_string(status.code);
    for (const auto& [older, name] : table().olderNames) expected[older] = "XNB_STATUS_" + name;
    // Comparing whole maps catches a macro missing from the header as well as one the table does
    // not have.
    EXPECT_EQ(defined, expected);
    // An older name means what the new one does.
    static_assert(XNB_STATUS_CLOSED == XNB_STATUS_CONNECTION_CLOSED &&
                  XNB_STATUS_INTERNAL == XNB_STATUS_INTERNAL_ERROR);
}

TEST(CodeTable, EveryStatusHasItsNameAndTextAndNoOtherNumberHasAny) {
    for (const auto& [name, status] : table().statuses) {
        SCOPED_TRACE(name);
        EXPECT_STREQ(xnbGetStatusName(status.code), ("XNB_STATUS_" + name).c_str());
        EXPECT_STREQ(xnbGetStatusText(status.code), status.text.c_str());
    }
    // The extremes and every number from 0 to 999 are tried; those that have a row are skipped
    // below.
    std::vector<int> others = {INT_MIN, -1, INT_MAX};
    for (int code = 0; code < 1000; ++code) others.push_back(code);
    for (int code : others) {
        if (statusOfCode(code)) continue;
        SCOPED_TRACE(code);
        EXPECT_STREQ(xnbGetStatusName(code), nullptr);
        EXPECT_STREQ(xnbGetStatusText(code), "Unknown error code");
    }
}

TEST(CodeTable, TheLibrarysPatternsAreTheTablesInCodeOrder) {
    std::vector<std::pair<int, std::string>> expected;
    for (const auto& [name, status] : table().statuses) {
        if (status.pattern != "-") expected.emplace_back(status.code, status.pattern);
    }
    // Only the table's side is sorted. The library's array is taken as it stands, so an entry out
    // of code order fails the comparison.
    std::sort(expected.begin(), expected.end());
    std::vector<std::pair<int, std::string>> patterns;
    const pnb::ErrorMessagePattern* entry = pnb::errorMessagePatterns;
    // The array has no length: an entry with a null pattern ends it, and that same entry must
    // carry the code -1.
    for (; entry->pattern; ++entry) patterns.emplace_back(entry->code, entry->pattern);
    EXPECT_EQ(patterns, expected);
    EXPECT_EQ(entry->code, -1);
}

TEST(CodeTable, TheLibraryKnowsEveryRequestToJavaAndNoOther) {
    std::map<int, std::string> single;
    std::map<int, bool> inFamily;
    for (const auto& [name, request] : table().toJava) {
        // A family of 1 is a single code with an exact name. A larger one covers first to first +
        // family - 1, so first 10 and family 3 means 10, 11 and 12, and there the name only has to
        // be a known one.
        if (request.family == 1) single[request.first] = request.text;
        for (int code = request.first; code < request.first + request.family; ++code) inFamily[code] = true;
    }
    // The counter is an int because a uint16_t would wrap from 65535 to 0 and never end the loop.
    for (int code = 0; code <= UINT16_MAX; ++code) {
        const char* name = pnb::requestName(static_cast<uint16_t>(code));
        if (auto it = single.find(code); it != single.end()) {
            EXPECT_EQ(name, it->second) << code;
        } else if (inFamily.count(code)) {
            EXPECT_STRNE(name, "unknown request") << code;
        } else {
            // ASSERT stops at the first wrong name, where EXPECT could report tens of thousands.
            ASSERT_STREQ(name, "unknown request") << code;
        }
    }
}

}  // namespace
