#pragma once
// Typed records, scalars and containers read from a parsed JSON document.
#include "support/json_document.hpp"
#include "support/json_error.hpp"
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace support::json {

// Collects the fields of one record, then reads an object into them: keys in
// any order, unknown keys skipped whatever they hold, a named key (or its
// alias) twice refused, required keys that never came refused, optional ones
// left none. The key and alias texts must outlive the read (literals do).
class Fields {
public:
    // The record's name as error texts show it ("expected struct {name}").
    void name(std::string_view record_name) { name_ = record_name; }

    template <class T>
    void required(std::string_view key, T& target, std::string_view alias = {}) {
        static_assert(!is_optional<T>::value, "a field that may be absent is declared with optional()");
        bindings_.push_back({key, alias, &target, &read_erased<T>, nullptr, false});
    }

    // Absent or null: none.
    template <class T>
    void optional(std::string_view key, std::optional<T>& target, std::string_view alias = {}) {
        bindings_.push_back({key, alias, &target, &read_erased<std::optional<T>>, &reset_erased<T>, false});
    }

    // Reads `object` into the collected fields; the first fault in document
    // order refuses it.
    Status<Error> apply(const Value& object);

private:
    template <class T>
    struct is_optional : std::false_type {};
    template <class T>
    struct is_optional<std::optional<T>> : std::true_type {};

    struct Binding {
        std::string_view key;
        std::string_view alias;
        void* target;
        Status<Error> (*read)(const Value&, void*);
        void (*reset)(void*);  // null for a required field
        bool seen;
    };

    template <class T>
    static Status<Error> read_erased(const Value& value, void* target) {
        return read_into(value, *static_cast<T*>(target));
    }
    template <class T>
    static void reset_erased(void* target) {
        static_cast<std::optional<T>*>(target)->reset();
    }

    Binding* find(std::string_view key);

    std::string_view name_;
    std::vector<Binding> bindings_;
};

template <class T>
concept Record = requires(Fields& f, T& t) { json_fields(f, t); };

namespace detail {

// "invalid type: {what the value is}, expected {expected}" at the value.
Error type_error(const Value& value, std::string_view expected);
// "invalid length {n}, expected {expected}" at the end of the container.
Error length_error(const Value& value, std::string_view expected);
Result<std::int64_t, Error> read_signed(const Value& value, std::int64_t min, std::int64_t max,
                                        std::string_view type_name);
Result<std::uint64_t, Error> read_unsigned(const Value& value, std::uint64_t max, std::string_view type_name);

template <class T>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}

}  // namespace detail

// read_into fills `out` from `value` by the rules of its type; on a refusal
// `out` may be partly filled and should be dropped.
Status<Error> read_into(const Value& value, std::string& out);
Status<Error> read_into(const Value& value, bool& out);
Status<Error> read_into(const Value& value, double& out);
// Untyped pass-through: any value, null included. Of repeated keys the last wins.
Status<Error> read_into(const Value& value, nlohmann::json& out);
Status<Error> read_into(const Value& value, nlohmann::ordered_json& out);

// Floats are refused, and so is an integer outside T's range.
template <std::integral T>
    requires(!std::same_as<T, bool>)
Status<Error> read_into(const Value& value, T& out) {
    if constexpr (std::is_signed_v<T>) {
        auto n = detail::read_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                     detail::integer_name<T>());
        if (!n) return support::pass_error(n);
        out = static_cast<T>(*n);
    } else {
        auto n = detail::read_unsigned(value, std::numeric_limits<T>::max(), detail::integer_name<T>());
        if (!n) return support::pass_error(n);
        out = static_cast<T>(*n);
    }
    return support::ok();
}

template <class T>
Status<Error> read_into(const Value& value, std::optional<T>& out) {
    if (value.is_null()) {
        out.reset();
        return support::ok();
    }
    T inner{};
    auto read = read_into(value, inner);
    if (!read) return read;
    out = std::move(inner);
    return support::ok();
}

template <class T>
Status<Error> read_into(const Value& value, std::vector<T>& out) {
    if (value.kind() != Kind::Array) return support::err(detail::type_error(value, "a sequence"));
    std::vector<T> items;
    for (const Value& element : value.elements()) {
        T item{};
        auto read = read_into(element, item);
        if (!read) return read;
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return support::ok();
}

// An array of exactly as many elements as the tuple has parts.
template <class... Ts>
Status<Error> read_into(const Value& value, std::tuple<Ts...>& out) {
    const std::string expected = "a tuple of size " + std::to_string(sizeof...(Ts));
    if (value.kind() != Kind::Array) return support::err(detail::type_error(value, expected));
    if (value.size() != sizeof...(Ts)) return support::err(detail::length_error(value, expected));
    Status<Error> status = support::ok();
    auto element = value.elements().begin();
    auto read_part = [&](auto& part) {
        if (status) status = read_into(*element, part);
        ++element;
    };
    std::apply([&](auto&... parts) { (read_part(parts), ...); }, out);
    return status;
}

template <Record T>
Status<Error> read_into(const Value& value, T& out) {
    Fields fields;
    json_fields(fields, out);
    return fields.apply(value);
}

template <class T>
Result<T, Error> read(const Value& value) {
    T out{};
    auto status = read_into(value, out);
    if (!status) return support::pass_error(status);
    return out;
}

// Parses the whole text and reads it as a T.
template <class T>
Result<T, Error> read(std::string_view text) {
    auto document = parse(text);
    if (!document) return support::pass_error(document);
    return read<T>(document->root());
}

}  // namespace support::json
