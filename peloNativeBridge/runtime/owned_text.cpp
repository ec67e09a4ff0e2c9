// owned_text.cpp: texts formatted into allocator blocks of exactly their length.
#include "runtime/owned_text.h"

#include <cerrno>
#include <cstdio>

#include "runtime/memory.h"

namespace pnb {

int formatOwnedText(char** out, const char* format, va_list args) {
    *out = nullptr;
    va_list measure;
    va_copy(measure, args);
    int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0) return 0;
    auto* text = static_cast<char*>(PNB_MALLOC(static_cast<size_t>(length) + 1));
    if (!text) return errno;
    vsnprintf(text, static_cast<size_t>(length) + 1, format, args);
    *out = text;
    return 0;
}

}  // namespace pnb
