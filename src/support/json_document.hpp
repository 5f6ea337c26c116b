#pragma once
// JSON text parsed once into a flat document that keeps every member of an
// object, repeated keys included, and the line and column of every value.
#include "support/json_error.hpp"
#include "support/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace support::json {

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

}  // namespace support::json
