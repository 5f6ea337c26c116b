#pragma once
// Reading typed records from JSON text, and writing compact JSON text.
//
// nlohmann's DOM folds repeated keys and forgets where a value stood, but a
// record that names a key twice must be refused and every refusal must say
// where it was noticed. So text is parsed once, through nlohmann's SAX
// interface, into a flat document of our own that keeps every member and the
// line and column of every value; records are then read from that document.
//
// A record type opts in with a function found by argument-dependent lookup:
//
//     void json_fields(support::json::Fields& f, StartedSession& s) {
//         f.name("StartedSession");
//         f.required("id", s.id);
//         f.required("startedAt", s.started_at, "started_at");
//     }
//
// Writing: build records as nlohmann::ordered_json, whose objects keep the
// order in which the fields were added (command results, event payloads,
// stored files); build request bodies as nlohmann::json, whose objects list
// their keys in ascending order. Write a field that is none with or_null so
// that it appears as null instead of being left out. Both go out through
// to_compact.
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace support::json {

// Line and column as error texts show them: lines count from 1, a column is
// the number of bytes of its line read so far. Line 0 means "not in a text".
struct Position {
    std::size_t line = 0;
    std::size_t column = 0;
};

class Error {
public:
    explicit Error(std::string description, Position where = {});

    // The fault alone, e.g. "missing field `id`".
    const std::string& description() const { return description_; }
    Position position() const { return where_; }
    // The fault and where it was noticed, e.g. "missing field `id` at line 1 column 27".
    std::string text() const;

private:
    std::string description_;
    Position where_;
};

// Containers nested deeper than this are refused, so that hostile input
// cannot exhaust the stack of the recursive readers.
inline constexpr std::size_t kMaxDepth = 128;

enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Double, String, Array, Object };

namespace detail {
struct Tape;
}

struct Member;

// A view of one value inside a Document; valid while the Document lives.
class Value {
public:
    Kind kind() const;
    bool is_null() const { return kind() == Kind::Null; }
    // A scalar: just after its last byte. A container: its opening bracket.
    Position position() const;
    // A container: its closing bracket. A scalar: the same as position().
    Position end_position() const;
    // Elements of an array or members of an object; 0 for a scalar.
    std::size_t size() const;

    // Only for a value of the matching kind.
    bool as_bool() const;
    std::int64_t as_int() const;
    std::uint64_t as_uint() const;
    double as_double() const;
    std::string_view as_string() const;

    // The first member of an object with this key; none for a missing key or a non-object.
    std::optional<Value> find(std::string_view key) const;

    class ElementIterator;
    class MemberIterator;
    struct Elements {
        ElementIterator begin() const;
        ElementIterator end() const;
        const detail::Tape* tape;
        std::uint32_t first;
        std::uint32_t last;
    };
    struct Members {
        MemberIterator begin() const;
        MemberIterator end() const;
        const detail::Tape* tape;
        std::uint32_t first;
        std::uint32_t last;
    };
    // Empty ranges for anything but an array or an object respectively.
    Elements elements() const;
    Members members() const;

private:
    friend class Document;
    Value(const detail::Tape* tape, std::uint32_t index) : tape_(tape), index_(index) {}

    const detail::Tape* tape_;
    std::uint32_t index_;
};

struct Member {
    std::string_view key;
    Position key_position;
    Value value;
};

class Value::ElementIterator {
public:
    ElementIterator(const detail::Tape* tape, std::uint32_t index) : current_(tape, index) {}
    const Value& operator*() const { return current_; }
    ElementIterator& operator++();
    bool operator==(const ElementIterator& other) const { return current_.index_ == other.current_.index_; }

private:
    Value current_;
};

class Value::MemberIterator {
public:
    MemberIterator(const detail::Tape* tape, std::uint32_t key_index, std::uint32_t last);
    const Member& operator*() const { return member_; }
    MemberIterator& operator++();
    bool operator==(const MemberIterator& other) const { return key_index_ == other.key_index_; }

private:
    void load();

    const detail::Tape* tape_;
    std::uint32_t key_index_;
    std::uint32_t last_;
    Member member_;
};

// One parsed JSON text. Moving it keeps its Values valid.
class Document {
public:
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    Value root() const { return Value(tape_.get(), 0); }

private:
    friend Result<Document, Error> parse(std::string_view text);
    explicit Document(std::unique_ptr<const detail::Tape> tape);

    std::unique_ptr<const detail::Tape> tape_;
};

// The whole text must be exactly one JSON value; only white space may
// surround it.
Result<Document, Error> parse(std::string_view text);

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
        if (!n) return support::err(std::move(n).error());
        out = static_cast<T>(*n);
    } else {
        auto n = detail::read_unsigned(value, std::numeric_limits<T>::max(), detail::integer_name<T>());
        if (!n) return support::err(std::move(n).error());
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
    if (!status) return support::err(std::move(status).error());
    return out;
}

// Parses the whole text and reads it as a T.
template <class T>
Result<T, Error> read(std::string_view text) {
    auto document = parse(text);
    if (!document) return support::err(std::move(document).error());
    return read<T>(document->root());
}

// Compact text: no blanks, no line ends; only the quotation mark, the reverse
// solidus and control characters are escaped. Refused: text that is not UTF-8.
Result<std::string, Error> to_compact(const nlohmann::ordered_json& value);
Result<std::string, Error> to_compact(const nlohmann::json& value);

// A field that is none, written as null instead of being left out.
template <class J = nlohmann::ordered_json, class T>
J or_null(const std::optional<T>& field) {
    return field ? J(*field) : J(nullptr);
}

}  // namespace support::json
