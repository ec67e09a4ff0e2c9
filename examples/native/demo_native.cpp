// demo_native.cpp: the demo's native program, started by the Java side with its connection on descriptor 3.
//
// Java runs "tour", which works on the order Java passes: it reads and
// changes fields, calls methods, creates objects, strings and arrays, and
// copies the order into a C structure and back.  "scale" and "divide" are
// plain functions with a result, one of them failing on purpose.
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "peloNativeBridge.h"

namespace {

// The format attribute has the compiler check the arguments of every call against the format text,
// parameter 1, from parameter 2 on. Each line is flushed at once, because stdout is fully buffered
// when it is not a terminal and the transcript would otherwise lag behind the calls it describes.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs("native | ", stdout);
    vprintf(format, args);
    fputc('\n', stdout);
    va_end(args);
    fflush(stdout);
}

// Any failure ends the tour with the library's status and text, which Java
// receives as the error of its call.
#define TRY(call)                                                                      \
    do {                                                                               \
        if (int rc_ = (call)) {                                                        \
            say("%s failed with status %d: %s", #call, rc_, xnbGetLastErrorMessage()); \
            return rc_;                                                                \
        }                                                                              \
    } while (0)

// Fetches the text a Java string reference names. A failure gives "?" instead of a status, so the
// result can stand directly among the arguments of say(). The bytes are copied by their count
// before the library's buffer is released.
std::string textOf(const char* name) {
    char* bytes = nullptr;
    int64_t count = 0;
    if (xnbGetStringAsUTF8(name, &bytes, &count) != 0) return "?";
    std::string text(bytes, static_cast<size_t>(count));
    xnbReleaseString(bytes);
    return text;
}

// The order as a C structure: a text member and four flags packed in bits.
struct OrderRecord {
    int64_t id;
    int32_t quantity;
    double price;
    float discount;
    int16_t priority;
    // A Java char is an unsigned 16-bit unit, hence uint16_t and not char.
    uint16_t grade;
    signed char region;
    char customer[48];
    unsigned char flags;  // bit 0 express, 1 gift wrap, 2 paid, 3 fragile
};

// Every getter writes to a local of exactly the C type its name implies; a wider or narrower
// variable would not fit the pointer.
int readAndChangeFields(const char* order) {
    int64_t id = 0;
    int32_t quantity = 0;
    double price = 0;
    float discount = 0;
    int16_t priority = 0;
    uint16_t grade = 0;
    signed char region = 0;
    unsigned char express = 0;
    TRY(xnbGetLongField(order, "id", &id));
    TRY(xnbGetIntField(order, "quantity", &quantity));
    TRY(xnbGetDoubleField(order, "price", &price));
    TRY(xnbGetFloatField(order, "discount", &discount));
    TRY(xnbGetShortField(order, "priority", &priority));
    TRY(xnbGetCharField(order, "grade", &grade));
    TRY(xnbGetByteField(order, "region", &region));
    TRY(xnbGetBooleanField(order, "express", &express));
    say("read the fields: id %" PRId64
        ", quantity %d, price %.2f, discount %.2f, priority %d, grade %c, region %d, "
        "express %d",
        id, quantity, price, static_cast<double>(discount), priority, grade, region, express);

    char* customer = nullptr;
    // The call hands back a name for the Java string, not its text. That name works as a reference
    // in later calls until xnbReleaseObjectReference() ends it.
    TRY(XNB_HANDOFF(xnbGetObjectFieldI(order, "customer", &customer)));
    say("customer is Java object \"%s\": \"%s\"", customer, textOf(customer).c_str());
    char* ebcdic = nullptr;
    int64_t count = 0;
    TRY(xnbGetStringAsEBCDIC(customer, &ebcdic, &count));
    std::string hex;
    // At most eight bytes are shown. Each takes two hex digits, a space and the terminator, which
    // exactly fills two[4]. Without the unsigned cast, a byte such as 0xC1 (EBCDIC "A") could be
    // sign-extended and print as ffffffc1.
    for (int64_t k = 0; k < count && k < 8; ++k) {
        char two[4];
        snprintf(two, sizeof two, "%02x ", static_cast<unsigned char>(ebcdic[k]));
        hex += two;
    }
    xnbReleaseString(ebcdic);
    say("the same text in EBCDIC (IBM1047) is %" PRId64 " bytes: %s...", count, hex.c_str());
    TRY(xnbReleaseObjectReference(customer));

    // The new value is computed from the local read above, so a quantity of 3 becomes 5; the local
    // itself keeps the old value.
    TRY(xnbSetIntField(order, "quantity", quantity + 2));
    TRY(xnbSetCharField(order, "grade", 'B'));
    TRY(xnbSetBooleanField(order, "giftWrap", 1));
    say("changed quantity to %d, grade to B, gift wrap on", quantity + 2);
    return 0;
}

// The signature strings list only the parameter types, "" for none, since the result type is
// already in the name of the call. Instance calls take the object after the signature; static
// calls start with the class name.
int callMethodsAndCreateObjects(const char* order) {
    double total = 0;
    TRY(xnbCallDoubleMethod("total", "", order, &total));
    double tax = 0;
    char* country = nullptr;
    TRY(XNB_HANDOFF(xnbCreateStringFromUTF8I("DK", 2, &country)));
    TRY(xnbCallStaticDoubleMethod("pelo.demo.Order", "taxRate", "Ljava/lang/String;", &tax, country));
    say("order.total() = %.2f, Order.taxRate(\"DK\") = %.2f", total, tax);

    // Lengths are in bytes, not characters: this text has 16 characters but 18 bytes in UTF-8, as
    // each ø takes two. The caller picks the name "newItem" here, and the next call passes it as
    // the argument.
    TRY(xnbCreateNamedStringFromUTF8("newItem", "smørrebrød plate", strlen("smørrebrød plate")));
    TRY(xnbCallVoidMethod("addItem", "Ljava/lang/String;", order, "newItem"));
    int32_t items = 0;
    TRY(xnbCallIntMethod("itemCount", "", order, &items));
    say("added an item: the order has %d items", items);

    char* city = nullptr;
    TRY(XNB_HANDOFF(xnbCreateStringFromUTF8I("Malmö", strlen("Malmö"), &city)));
    TRY(xnbSetObjectField(order, "city", city));
    say("created string \"%s\" and set it as the city", city);

    TRY(xnbCreateNamedArray("scores", "int", 4));
    const int32_t scores[4] = {5, 3, 4, 5};
    TRY(xnbSetIntArrayElements("scores", 0, 4, scores));
    // The first "scores" is the field of the order, the second the name of the array created
    // above.
    TRY(xnbSetObjectField(order, "scores", "scores"));
    int32_t sum = 0;
    TRY(xnbCallStaticIntMethod("pelo.demo.Order", "sum", "[I", &sum, "scores"));
    say("created int array \"scores\" {5, 3, 4, 5}, set it on the order; Order.sum(scores) = %d", sum);

    char* copy = nullptr;
    // The signature announces a long (J), so 42 is written as int64_t; a bare 42 would be passed
    // as a narrower int.
    TRY(XNB_HANDOFF(xnbInstantiateObjectI("pelo.demo.Order", "JLjava/lang/String;", &copy, int64_t{42}, city)));
    int64_t copyId = 0;
    TRY(xnbGetLongField(copy, "id", &copyId));
    say("new Order(42, city) is Java object \"%s\" with id %" PRId64, copy, copyId);
    TRY(xnbReleaseObjectReference(copy));
    // city is released only now because the constructor call above still needed it.
    TRY(xnbReleaseObjectReference(city));
    TRY(xnbReleaseObjectReference(country));
    return 0;
}

// The flags of OrderRecord by name, for the transcript.
std::string flagText(unsigned char flags) {
    // The position in this list is the bit number, so it must keep the order of flagNames in
    // copyThroughStructure(). For 0x0C, bits 2 and 3 are set and the text is "paid, fragile".
    static const char* const names[] = {"express", "gift wrap", "paid", "fragile"};
    std::string text;
    for (int bit = 0; bit < 4; ++bit) {
        if ((flags & (1u << bit)) == 0) continue;
        if (!text.empty()) text += ", ";
        text += names[bit];
    }
    return text.empty() ? "none" : text;
}

int copyThroughStructure(const char* order) {
    // One table serves both directions of the copy. Offsets come from offsetof, so padding in
    // OrderRecord does no harm, but a member whose type changes needs its letter and size changed
    // too.
    NBFieldworking fields[] = {
        {"id", 'J', 'J', offsetof(OrderRecord, id), sizeof(int64_t)},
        {"quantity", 'I', 'I', offsetof(OrderRecord, quantity), sizeof(int32_t)},
        {"price", 'D', 'D', offsetof(OrderRecord, price), sizeof(double)},
        {"discount", 'F', 'F', offsetof(OrderRecord, discount), sizeof(float)},
        {"priority", 'S', 'S', offsetof(OrderRecord, priority), sizeof(int16_t)},
        {"grade", 'C', 's', offsetof(OrderRecord, grade), sizeof(uint16_t)},
        {"region", 'B', 'C', offsetof(OrderRecord, region), 1},
        {"customer", 'T', 'T', offsetof(OrderRecord, customer), sizeof(OrderRecord::customer)},
    };
    // These are the Java field names, in bit order: express is bit 0, fragile bit 3.
    const char* flagNames[] = {"express", "giftWrap", "paid", "fragile"};
    NBBitfieldDescriptor flags = {flagNames, 4, offsetof(OrderRecord, flags)};
    const uint64_t fieldCount = sizeof fields / sizeof fields[0];

    // Zeroing the record gives the unused bits of flags a defined value before the booleans are
    // filled in.
    OrderRecord record{};
    TRY(xnbPopulateStructFromObject(order, &record, fields, fieldCount));
    TRY(xnbPopulateBitfieldsFromBooleans(order, &record, &flags, 1));
    say("copied into struct OrderRecord: id %" PRId64
        ", quantity %d, price %.2f, grade %c, customer \"%s\", "
        "flags 0x%02x (%s)",
        record.id, record.quantity, record.price, record.grade, record.customer, record.flags,
        flagText(record.flags).c_str());

    record.price = 17.5;
    record.priority = 1;
    snprintf(record.customer, sizeof record.customer, "%s", "Ærø Fiskehus ApS");
    record.flags = 0x0C;  // paid and fragile, no longer express nor gift-wrapped
    // All rows are written back, not just the three changed members, so id, quantity and the
    // others return with the values read earlier.
    TRY(xnbPopulateObjectFromStruct(order, &record, fields, fieldCount));
    TRY(xnbPopulateBooleansFromBitfields(order, &record, &flags, 1));
    say("changed the struct (price 17.50, priority 1, customer \"%s\", flags 0x%02x: %s) and copied it back",
        record.customer, record.flags, flagText(record.flags).c_str());
    return 0;
}

// The steps share the one order, so their sequence shows in the transcript: the structure copy
// already sees the raised quantity, grade B and gift wrap set by the first step.
int tour(RequestToInvokeFunction* h) {
    char* order = nullptr;
    TRY(xnbGetObjectArgument(h, &order, 0));
    say("\"tour\" runs with the order as Java object \"%s\"", order);
    TRY(readAndChangeFields(order));
    TRY(callMethodsAndCreateObjects(order));
    TRY(copyThroughStructure(order));
    const char summary[] = "tour complete: fields, methods, objects, strings, arrays, structure, bit fields ✓";
    return xnbSetStringResultFromUTF8(h, summary, static_cast<int64_t>(strlen(summary)));
}

// The getters name no position, so their sequence must follow the Java argument list: the double
// first, then the int.
int scale(RequestToInvokeFunction* h) {
    double value = 0;
    int32_t factor = 0;
    TRY(xnbGetDoubleArgument(h, &value));
    TRY(xnbGetIntArgument(h, &factor));
    say("scale(%g, %d) called", value, factor);
    return xnbSetDoubleResult(h, value * factor);
}

int divide(RequestToInvokeFunction* h) {
    int32_t dividend = 0, divisor = 0;
    TRY(xnbGetIntArgument(h, &dividend));
    TRY(xnbGetIntArgument(h, &divisor));
    say("divide(%d, %d) called", dividend, divisor);
    // The check must come before the division, which is undefined in C++ for a zero divisor. This
    // path sets codes and a message and returns an error status without setting a result.
    // Otherwise the quotient is cut toward zero: 7 / 2 gives 3.
    if (divisor == 0) {
        xnbSetReturnCodes(h, EDOM, 1);
        xnbSetNativeFunctionError(h, "cannot divide %d by zero", dividend);
        return XNB_STATUS_NATIVE_FUNCTION_ERROR;
    }
    return xnbSetIntResult(h, dividend / divisor);
}

}  // namespace

// Setup comes first, and its failure status becomes the exit code. The functions are registered
// before mainPostSetup() takes over to serve Java's calls; coming back from it is treated as
// failure, with a message on stderr and exit code 1.
int main() {
    if (int rc = mainPreSetup()) return rc;
    say("started with the Java connection on descriptor 3; registering tour, scale, divide");
    xnbRegisterNativeFunction("tour", tour);
    xnbRegisterNativeFunction("scale", scale);
    xnbRegisterNativeFunction("divide", divide);
    mainPostSetup();
    fprintf(stderr, "demo_native: could not serve the Java side\n");
    return 1;
}
