// filelocation.cpp: the file-location service, answering each key from PELO_LOCATION_<KEY>.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "peloPlatform.h"

namespace {

constexpr char variablePrefix[] = "PELO_LOCATION_";
// Room for the prefix and any key worth asking for; longer keys have no answer.
constexpr size_t variableNameSize = 256;

}  // namespace

extern "C" PELO_PLATFORM_API int queryFileLocation(const char* key, char* buffer, void* statusArea) {
    (void)statusArea;
    if (key == nullptr || buffer == nullptr) return 1;
    size_t keyLength = std::strlen(key);
    size_t prefixLength = sizeof variablePrefix - 1;
    if (keyLength == 0 || prefixLength + keyLength >= variableNameSize) return 1;

    char name[variableNameSize];
    std::memcpy(name, variablePrefix, prefixLength);
    for (size_t i = 0; i < keyLength; ++i)
        name[prefixLength + i] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[i])));
    name[prefixLength + keyLength] = '\0';

    const char* value = getenv(name);
    if (value == nullptr || value[0] == '\0') return 1;
    size_t length = std::strlen(value);
    bool slashNeeded = value[length - 1] != '/';
    // The caller's buffer is left as it was unless the whole answer fits.
    if (length + (slashNeeded ? 1 : 0) + 1 > FILE_LOCATION_BUFFER_SIZE) return 1;
    std::memcpy(buffer, value, length);
    if (slashNeeded) buffer[length++] = '/';
    buffer[length] = '\0';
    return 0;
}
