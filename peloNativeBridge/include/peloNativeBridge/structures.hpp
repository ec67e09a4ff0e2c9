// structures.hpp: field tables that copy between a Java object and a native
// structure (pelo::fields), and runs of flag bits (pelo::bitfields).
//
// pelo::fields<S>(&S::member, "javaField", ...) builds the field table of
// xnbPopulateStructFromObject()/xnbPopulateObjectFromStruct() from member
// pointers: the offsets and native letters come from the members, the Java
// letters from their types unless a pelo::java<'L'> follows.  A Java char
// reaches a structure as its low 8 bits only, so it pairs with an 8-bit
// member alone (uint8_t with pelo::java<'C'>); a wider member paired with
// char, as char16_t and uint16_t are by default, does not compile.
#ifndef PELO_NATIVE_BRIDGE_STRUCTURES_HPP
#define PELO_NATIVE_BRIDGE_STRUCTURES_HPP

// The C interface serves every standard; the rest needs C++20.
#include "detail/config.hpp"
#include "peloNativeBridge.h"
#if PELO_CPP20

#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "detail/java_types.hpp"
#include "errors.hpp"
#include "objects.hpp"
namespace pelo {

// The Java type of a structure member other than the deduced one:
// pelo::fields<S>(&S::visits, "visits", pelo::java<'J'>).
template <char Letter>
struct JavaLetter {};
template <char Letter>
inline constexpr JavaLetter<Letter> java{};

namespace detail {

// A member's native letter and the Java letter it pairs with by default,
// from the member type's row of the Java type table.
template <class M>
struct Member {};
template <class M>
    requires requires { typename MemberOf<M>::type; }
struct Member<M> {
    static constexpr char native = nativeLetter<M>();
    static constexpr char javaType = Primitive<typename MemberOf<M>::type>::descriptor.text[0];
};
// A text buffer: a Java String as UTF-8, cut to fit and NUL-terminated.
template <size_t N>
struct Member<char[N]> {
    static constexpr char native = 'T', javaType = 'T';
};

template <class S, class M>
uint64_t offsetOf(M S::* member) {
    static const S probe{};
    return static_cast<uint64_t>(reinterpret_cast<const char*>(&(probe.*member)) -
                                 reinterpret_cast<const char*>(&probe));
}

template <class M>
constexpr bool checkMember() {
    static_assert(
        requires { Member<M>::native; },
        "pelo: the member type has no native letter; use bool, int8_t ... uint64_t, float, double or "
        "char[N]");
    return requires { Member<M>::native; };
}

template <class M>
constexpr char defaultJavaLetter() {
    if constexpr (checkMember<M>()) {
        return Member<M>::javaType;
    } else {
        return 0;
    }
}

// A Java char travels into a structure as its low 8 bits (the library's
// rule for char), so a wider member would keep a value that lost its high
// byte; only a byte-sized integer member may pair with char.
template <class M, char JavaType>
constexpr bool checkCharMember() {
    constexpr bool fits = JavaType != 'C' || (sizeof(M) == 1 && !std::is_same_v<M, bool>);
    static_assert(fits,
                  "pelo: a Java char reaches a structure as its low 8 bits only; declare the member uint8_t and "
                  "pair it with pelo::java<'C'>, or pair the wider member with another Java type");
    return fits;
}

template <class S, class M, char JavaType>
void addField(std::vector<NBFieldworking>& table, M S::* member, const char* javaField) {
    if constexpr (checkMember<M>() && checkCharMember<M, JavaType>()) {
        table.push_back(
            NBFieldworking{javaField, JavaType, Member<M>::native, offsetOf(member), static_cast<uint64_t>(sizeof(M))});
    }
}

template <class S>
void addFields(std::vector<NBFieldworking>&) {}
template <class S, class M, class... Rest>
void addFields(std::vector<NBFieldworking>& table, M S::* member, const char* javaField, Rest... rest);
template <class S, class M, char Letter, class... Rest>
void addFields(std::vector<NBFieldworking>& table, M S::* member, const char* javaField, JavaLetter<Letter>,
               Rest... rest);

template <class S, class M, class... Rest>
void addFields(std::vector<NBFieldworking>& table, M S::* member, const char* javaField, Rest... rest) {
    addField<S, M, defaultJavaLetter<M>()>(table, member, javaField);
    addFields<S>(table, rest...);
}

template <class S, class M, char Letter, class... Rest>
void addFields(std::vector<NBFieldworking>& table, M S::* member, const char* javaField, JavaLetter<Letter>,
               Rest... rest) {
    static_assert(Letter == 'Z' || Letter == 'B' || Letter == 'C' || Letter == 'S' || Letter == 'I' || Letter == 'J' ||
                      Letter == 'F' || Letter == 'D',
                  "pelo: the Java letter of a scalar member is one of Z B C S I J F D");
    static_assert(defaultJavaLetter<M>() != 'T', "pelo: a text member pairs only with a Java String");
    addField<S, M, Letter>(table, member, javaField);
    addFields<S>(table, rest...);
}

}  // namespace detail

// A field table for copying between a Java object and a structure S.
template <class S>
class Fields {
public:
    explicit Fields(std::vector<NBFieldworking> table) : table_(std::move(table)) {}

    std::span<const NBFieldworking> table() const noexcept { return table_; }

    // Fills the structure from the object's fields.
    Result<void> tryFromObject(const Object& object, S& target) const {
        if (auto usable = detail::ObjectAccess::usable(object); !usable) return usable;
        return detail::checked(xnbPopulateStructFromObject(object.name(), &target, entries(), table_.size()));
    }
    // Sets the object's fields from the structure.
    Result<void> tryToObject(const Object& object, const S& source) const {
        if (auto usable = detail::ObjectAccess::usable(object); !usable) return usable;
        // The library only reads the structure in this direction.
        return detail::checked(
            xnbPopulateObjectFromStruct(object.name(), const_cast<S*>(&source), entries(), table_.size()));
    }
#if PELO_EXCEPTIONS
    void fromObject(const Object& object, S& target) const { tryFromObject(object, target).value(); }
    void toObject(const Object& object, const S& source) const { tryToObject(object, source).value(); }
#endif

private:
    NBFieldworking* entries() const { return const_cast<NBFieldworking*>(table_.data()); }
    std::vector<NBFieldworking> table_;
};

// pelo::fields<Order>(&Order::quantity, "quantity", &Order::grade, "grade", pelo::java<'C'>, ...):
// offsets and native letters from the members, Java letters from their
// types unless a pelo::java<'L'> follows.  The names are not copied: pass
// literals or texts that outlive the table.
template <class S, class... Parts>
Fields<S> fields(Parts... parts) {
    static_assert(std::is_standard_layout_v<S> && std::is_default_constructible_v<S>,
                  "pelo: a structure is a standard-layout type that can be default-constructed");
    std::vector<NBFieldworking> table;
    table.reserve(sizeof...(Parts));
    detail::addFields<S>(table, parts...);
    return Fields<S>(std::move(table));
}

// A run of flag bits in an unsigned member of S, one Java boolean field per
// bit, bit 0 (value 1) first; a null name leaves its bit alone.
template <class S>
class Bitfields {
public:
    template <class M>
    Bitfields(M S::* member, std::initializer_list<const char*> javaFields) : names_(javaFields) {
        static_assert(std::is_standard_layout_v<S> && std::is_default_constructible_v<S>,
                      "pelo: a structure is a standard-layout type that can be default-constructed");
        static_assert(std::is_unsigned_v<M> && (sizeof(M) == 1 || std::endian::native == std::endian::little),
                      "pelo: flag bits live in an unsigned integer member");
        if (names_.size() > sizeof(M) * 8) names_.resize(sizeof(M) * 8);
        descriptor_ = NBBitfieldDescriptor{names_.data(), names_.size(), detail::offsetOf(member)};
    }
    Bitfields(const Bitfields& other) : Bitfields(other.names_, other.descriptor_.offset) {}
    Bitfields& operator=(const Bitfields&) = delete;

    Result<void> tryFromObject(const Object& object, S& target) const {
        if (auto usable = detail::ObjectAccess::usable(object); !usable) return usable;
        return detail::checked(xnbPopulateBitfieldsFromBooleans(object.name(), &target, descriptor(), 1));
    }
    Result<void> tryToObject(const Object& object, const S& source) const {
        if (auto usable = detail::ObjectAccess::usable(object); !usable) return usable;
        return detail::checked(
            xnbPopulateBooleansFromBitfields(object.name(), const_cast<S*>(&source), descriptor(), 1));
    }
#if PELO_EXCEPTIONS
    void fromObject(const Object& object, S& target) const { tryFromObject(object, target).value(); }
    void toObject(const Object& object, const S& source) const { tryToObject(object, source).value(); }
#endif

private:
    Bitfields(std::vector<const char*> names, uint64_t offset)
        : names_(std::move(names)), descriptor_{names_.data(), names_.size(), offset} {}
    NBBitfieldDescriptor* descriptor() const { return const_cast<NBBitfieldDescriptor*>(&descriptor_); }
    std::vector<const char*> names_;
    NBBitfieldDescriptor descriptor_;
};

template <class S, class M>
Bitfields<S> bitfields(M S::* member, std::initializer_list<const char*> javaFields) {
    return Bitfields<S>(member, javaFields);
}

}  // namespace pelo

#endif  // PELO_CPP20
#endif  // PELO_NATIVE_BRIDGE_STRUCTURES_HPP
