// demo_typed.cpp: the demo's native program written with the typed C++ layer; it does what demo_native.cpp does.
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

#include "peloNativeBridge.hpp"

namespace {

// Registers three functions, tour, scale and divide, and then serves calls to them over the
// connection to Java. A call to tour hands one Java order through three steps in turn: its fields
// are read and changed, its methods are called and new objects made for it, and it is copied into
// a C structure and back. All three steps work on the same Java object, so each one sees what the
// earlier ones set. Progress goes to standard output through say().
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("native | ", stdout);
    std::vprintf(format, args);
    std::fputc('\n', stdout);
    // Standard output is fully buffered when it is a pipe, so without the flush a line could stay
    // unseen until much later.
    std::fflush(stdout);
    va_end(args);
}

// The order as a C structure: a text member and four flags packed in bits.
struct OrderRecord {
    int64_t id;
    int32_t quantity;
    double price;
    float discount;
    int16_t priority;
    uint8_t grade;  // a Java char reaches a structure as its low 8 bits
    int8_t region;
    char customer[48];
    unsigned char flags;  // bit 0 express, 1 gift wrap, 2 paid, 3 fragile
};

// The grade entry also names the Java type, since uint8_t alone does not say that the Java field
// is a char. The flags member is left to recordFlags, so a full copy needs both mappings.
const auto recordFields = pelo::fields<OrderRecord>(
    &OrderRecord::id, "id", &OrderRecord::quantity, "quantity", &OrderRecord::price, "price", &OrderRecord::discount,
    "discount", &OrderRecord::priority, "priority", &OrderRecord::grade, "grade", pelo::java<'C'>, &OrderRecord::region,
    "region", &OrderRecord::customer, "customer");
// Names are listed from bit 0 upwards and must keep the order of the names in flagText().
const auto recordFlags = pelo::bitfields<OrderRecord>(&OrderRecord::flags, {"express", "giftWrap", "paid", "fragile"});

std::string flagText(unsigned flags) {
    static const char* const names[] = {"express", "gift wrap", "paid", "fragile"};
    std::string text;
    for (unsigned bit = 0; bit < 4; ++bit) {
        // The separator goes in only once a name is there: 0x0C has bits 2 and 3 set and gives
        // "paid, fragile".
        if (flags & (1u << bit)) text += (text.empty() ? "" : ", ") + std::string(names[bit]);
    }
    return text.empty() ? "none" : text;
}

void readAndChangeFields(const pelo::Object& order) {
    auto quantity = order.get<int32_t>("quantity");
    say("read the fields: id %" PRId64
        ", quantity %d, price %.2f, discount %.2f, priority %d, grade %c, region %d, "
        "express %d",
        order.get<int64_t>("id"), quantity, order.get<double>("price"), double(order.get<float>("discount")),
        order.get<int16_t>("priority"), char(order.get<char16_t>("grade")), order.get<int8_t>("region"),
        order.get<bool>("express"));
    auto customer = order.get<pelo::Object>("customer");
    say("customer is Java object \"%s\": \"%s\"", customer.name(), customer.text().c_str());
    std::string ebcdic = customer.textAsEBCDIC();
    // Eight bytes at three characters each, plus the terminator. It starts empty, so an empty text
    // prints no digits.
    char hex[8 * 3 + 1] = "";
    for (size_t k = 0; k < ebcdic.size() && k < 8; ++k) {
        // Each write is two digits, a space and a terminator, which the next write overwrites; the
        // last one fills hex[21] to hex[24]. Without the cast, a byte above 0x7f would be
        // sign-extended where char is signed and print as "fff".
        std::snprintf(hex + 3 * k, 4, "%02x ", static_cast<unsigned char>(ebcdic[k]));
    }
    say("the same text in EBCDIC (IBM1047) is %zu bytes: %s...", ebcdic.size(), hex);
    order.set("quantity", quantity + 2);
    // The u prefix makes this a char16_t, the type the field was read as above.
    order.set("grade", u'B');
    order.set("giftWrap", true);
    say("changed quantity to %d, grade to B, gift wrap on", quantity + 2);
}

void callMethodsAndCreateObjects(const pelo::Object& order) {
    say("order.total() = %.2f, Order.taxRate(\"DK\") = %.2f", order.call<double>("total"),
        pelo::callStatic<double>("pelo.demo.Order", "taxRate", "DK"));
    order.call("addItem", "smørrebrød plate");
    say("added an item: the order has %d items", order.call<int32_t>("itemCount"));
    auto city = pelo::javaString("Malmö");
    order.set("city", city);
    say("created string \"%s\" and set it as the city", city.name());
    auto scores = pelo::Array<int32_t>::create(4);
    const int32_t values[] = {5, 3, 4, 5};
    scores.write(0, values);
    order.set("scores", scores.object());
    say("created int array \"scores\" {5, 3, 4, 5}, set it on the order; Order.sum(scores) = %d",
        pelo::callStatic<int32_t>("pelo.demo.Order", "sum", scores));
    // The C++ argument types describe the constructor's parameters: a Java long, and city as a
    // String.
    auto copy = pelo::construct("pelo.demo.Order", pelo::jlong{42}, pelo::as<"java.lang.String">(city));
    std::string copyName = copy.name();  // a new object is never the null reference
    say("new Order(42, city) is Java object \"%s\" with id %" PRId64, copyName.c_str(), copy.get<int64_t>("id"));
}

void copyThroughStructure(const pelo::Object& order) {
    OrderRecord record{};
    recordFields.fromObject(order, record);
    recordFlags.fromObject(order, record);
    say("copied into struct OrderRecord: id %" PRId64
        ", quantity %d, price %.2f, grade %c, customer \"%s\", "
        "flags 0x%02x (%s)",
        record.id, record.quantity, record.price, record.grade, record.customer, record.flags,
        flagText(record.flags).c_str());
    record.price = 17.5;
    record.priority = 1;
    // The name takes 18 bytes in UTF-8, as Æ and ø need two each, so it fits the 48 with its
    // terminator.
    std::snprintf(record.customer, sizeof record.customer, "%s", "Ærø Fiskehus ApS");
    record.flags = 0x0C;  // paid and fragile, no longer express nor gift-wrapped
    // Until this call the changes exist only in the local record.
    recordFields.toObject(order, record);
    recordFlags.toObject(order, record);
    say("changed the struct (price 17.50, priority 1, customer \"%s\", flags 0x%02x: %s) and copied it back",
        record.customer, record.flags, flagText(record.flags).c_str());
}

std::string tour(pelo::Object order) {
    say("\"tour\" runs with the order as Java object \"%s\"", order.name());
    // A failing step skips the ones after it, but changes already made to the Java order stay.
    try {
        readAndChangeFields(order);
        callMethodsAndCreateObjects(order);
        copyThroughStructure(order);
    } catch (const pelo::BridgeError& e) {
        // Java receives the status and the text as the error of its call.
        say("the tour failed with status %d: %s", e.status(), e.what());
        throw;
    }
    return "tour complete: fields, methods, objects, strings, arrays, structure, bit fields ✓";
}

}  // namespace

int main() {
    say("started with the Java connection on descriptor 3; registering tour, scale, divide");
    pelo::registerFunction("tour", tour);
    pelo::registerFunction("scale", [](double value, int32_t factor) {
        say("scale(%g, %d) called", value, factor);
        return value * factor;
    });
    pelo::registerFunction("divide", [](int32_t dividend, int32_t divisor) {
        say("divide(%d, %d) called", dividend, divisor);
        // Integer division by zero is undefined in C++, so it must be caught before the division.
        if (divisor == 0) throw pelo::FunctionError{"cannot divide " + std::to_string(dividend) + " by zero", EDOM, 1};
        // The quotient is cut towards zero: 7 by 2 gives 3, and -7 by 2 gives -3.
        return dividend / divisor;
    });
    // Taken once the functions are there: Java may call them at once.
    auto java = pelo::Connection::tryLaunched();
    if (!java) {
        std::fprintf(stderr, "demo_typed: could not serve the Java side: %s\n", java.error().message.c_str());
        return 1;
    }
    std::move(*java).serve();
}
