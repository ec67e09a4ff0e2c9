// functions.cpp: the native functions that more than one fault test registers.
#include "functions.h"

#include <string>

namespace faults {

int shout(RequestToInvokeFunction* h) {
    char* text = nullptr;
    int64_t length = 0;
    if (int rc = xnbGetStringArgumentAsUTF8(h, &text, &length, 0)) return rc;
    std::string louder(text, static_cast<size_t>(length));
    xnbReleaseString(text);
    louder += "!";
    return xnbSetStringResultFromUTF8(h, louder.data(), static_cast<int64_t>(louder.size()));
}

}  // namespace faults
