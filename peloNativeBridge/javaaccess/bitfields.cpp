// bitfields.cpp: copying between runs of bits in native structures and Java boolean fields.
#include <cstdint>

#include "javaaccess/population.h"
#include "peloNativeBridge.h"

namespace pnb {
namespace {

// Entry k of a run is bit k % 8 of byte k / 8, counted from the value-1
// bit: defined byte by byte, so the host's byte order plays no part.
int bitFromBoolean(const char* object, const char* field, unsigned char* byte, unsigned char mask) {
    unsigned char value = 0;
    if (int rc = xnbGetBooleanField(object, field, &value)) return rc;
    *byte = static_cast<unsigned char>(value ? *byte | mask : *byte & ~mask);
    return 0;
}

int booleanFromBit(const char* object, const char* field, unsigned char* byte, unsigned char mask) {
    return xnbSetBooleanField(object, field, (*byte & mask) ? 1 : 0);
}

using BitTransfer = int (*)(const char* object, const char* field, unsigned char* byte, unsigned char mask);

int populateBits(const char* function, const char* object, void* structure, const NBBitfieldDescriptor* table,
                 uint64_t count, BitTransfer transfer) {
    if (int rc = beginPopulation(function, object, table, count, "descriptor table")) return rc;
    for (uint64_t d = 0; d < count; ++d) {
        const NBBitfieldDescriptor& run = table[d];
        unsigned char* byte = static_cast<unsigned char*>(structure) + run.offset;
        unsigned char mask = 1;
        for (uint64_t k = 0; k < run.fieldCount; ++k) {
            if (const char* field = run.fieldNames[k]) {
                if (int rc = transfer(object, field, byte, mask)) return rc;
            }
            if (mask == 0x80) {
                ++byte;
                mask = 1;
            } else {
                mask = static_cast<unsigned char>(mask << 1);
            }
        }
    }
    return 0;
}

}  // namespace
}  // namespace pnb

extern "C" {

XNB_API int xnbPopulateBitfieldsFromBooleans(const char* obj, void* s, NBBitfieldDescriptor* d, uint64_t n) {
    return pnb::populateBits(__func__, obj, s, d, n, pnb::bitFromBoolean);
}
XNB_API int xnbPopulateBooleansFromBitfields(const char* obj, void* s, NBBitfieldDescriptor* d, uint64_t n) {
    return pnb::populateBits(__func__, obj, s, d, n, pnb::booleanFromBit);
}

}  // extern "C"
