/*
 * Parses JSON text into a flat tape that read-only Values point into. nlohmann's SAX parser drives
 * TapeBuilder, which appends one Token per value or object key in document order and copies
 * decoded strings into a shared pool. A TrackingIterator feeds the parser bytes and publishes how
 * far it has read, so LineCounter can give each token and error a line and column. Once a
 * container closes it records the index one past its subtree, which is how Values step over
 * siblings and count children without recursion. A Value holds only the tape pointer and an index,
 * so it stays valid only while its Document lives.
 */
#include "support/json_document.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace support::json {

namespace detail {

// Kinds of Value plus the key of an object member, which is never a Value.
enum class Tag : std::uint8_t { Null, Bool, Int, Uint, Double, String, Array, Object, Key };

// Line counts from 1; column is the byte count from the line start up to the address, i.e. the
// 1-based column of the byte just before it.
struct Pos {
    std::uint32_t line;
    std::uint32_t column;
};

// Offset and length within Tape::pool.
struct Span {
    std::uint32_t offset;
    std::uint32_t length;
};

// Values are laid out in document order; a container is followed by its
// children and knows where its subtree ends, so skipping needs no recursion
// and destroying a document none at all.
struct Token {
    Tag tag;
    // A scalar or key gets its own index plus one when pushed; a container's value is overwritten
    // when it closes.
    std::uint32_t end;  // one past the last token of this value's subtree
    // The position where the token ended, not where it began.
    Pos at;
    // Only the member that matches the tag is written; the accessors read it by tag without
    // checking it.
    union {
        bool boolean;
        std::int64_t integer;
        std::uint64_t unsigned_integer;
        double floating;
        Span text;   // String and Key: their decoded bytes in the pool
        Pos close;   // Array and Object: the closing bracket
    };
};

// Strings are stored as offsets, not pointers, so growing the pool by append never invalidates
// earlier spans.
struct Tape {
    std::vector<Token> tokens;
    std::string pool;
};

}  // namespace detail

namespace {

using detail::Pos;
using detail::Tag;
using detail::Tape;
using detail::Token;
using detail::fault_of;

Position to_position(Pos p) { return {p.line, p.column}; }

// Turns byte addresses into lines and columns; addresses arrive in rising
// order, so the text is scanned once.
class LineCounter {
public:
    explicit LineCounter(const char* base) : base_(base), scanned_(base), line_start_(base) {}

    // A backward address restarts the scan from the beginning rather than giving a wrong line.
    Pos at(const char* upto) {
        if (upto < scanned_) restart();
        while (scanned_ < upto) {
            const void* newline = std::memchr(scanned_, '\n', static_cast<std::size_t>(upto - scanned_));
            // No newline is left before the address, so the rest lies on the current line.
            if (newline == nullptr) break;
            ++line_;
            scanned_ = static_cast<const char*>(newline) + 1;
            line_start_ = scanned_;
        }
        // The next call resumes from here, so each byte is scanned once for rising addresses.
        scanned_ = upto;
        return {line_, static_cast<std::uint32_t>(upto - line_start_)};
    }

private:
    void restart() {
        scanned_ = base_;
        line_start_ = base_;
        line_ = 1;
    }

    const char* base_;
    const char* scanned_;
    const char* line_start_;
    std::uint32_t line_ = 1;
};

// nlohmann's SAX events carry no positions; this iterator publishes how far
// the parser has read, so each event can tell where its token ended.
class TrackingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // The parser's copies of this iterator all write through the same pointer. The end sentinel is
    // built with a null pointer and only serves for comparison.
    TrackingIterator(const char* at, const char** read_up_to) : at_(at), read_up_to_(read_up_to) {}

    reference operator*() const { return *at_; }
    TrackingIterator& operator++() {
        *read_up_to_ = ++at_;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator before = *this;
        ++*this;
        return before;
    }
    // Compares addresses only, so the sentinel's null pointer plays no part.
    bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

private:
    const char* at_;
    const char** read_up_to_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Handler set for nlohmann's SAX interface; returning false from any handler stops the parse.
class TapeBuilder {
public:
    TapeBuilder(std::string_view text, Tape& tape)
        : text_(text), read_up_to_(text.data()), lines_(text.data()), tape_(tape) {}

    const char** read_up_to() { return &read_up_to_; }
    Error take_error() { return std::move(*error_); }

    bool null() {
        scalar(Tag::Null, read_up_to_);
        return true;
    }
    bool boolean(bool b) {
        scalar(Tag::Bool, read_up_to_).boolean = b;
        return true;
    }
    bool number_integer(std::int64_t n) {
        // A number may have been recognised only after the parser read the byte that follows it,
        // hence number_end.
        scalar(Tag::Int, number_end()).integer = n;
        return true;
    }
    bool number_unsigned(std::uint64_t n) {
        scalar(Tag::Uint, number_end()).unsigned_integer = n;
        return true;
    }
    // The raw number text is ignored; only the converted double is kept.
    bool number_float(double d, const std::string&) {
        scalar(Tag::Double, number_end()).floating = d;
        return true;
    }
    // nlohmann has already decoded escapes, so the pool holds the decoded bytes.
    bool string(std::string& s) {
        scalar(Tag::String, read_up_to_).text = intern(s);
        return true;
    }
    bool binary(nlohmann::json::binary_t&) { return true; }  // JSON text has no binary values
    bool key(std::string& s) {
        // Uses push, not scalar, so a key never marks the root as done. Its end is its own index
        // plus one, and members are stepped over by their value's end.
        push(Tag::Key, read_up_to_).text = intern(s);
        return true;
    }
    bool start_object(std::size_t) { return open(Tag::Object); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Tag::Array); }
    bool end_array() { return close(); }

    // Example: "[1," has size 3; the parser reports position 4, so at_end is true, the address is
    // clamped to the end, and the fault is "EOF while parsing a list". With "1 2", the root was
    // complete before the error, so it is "trailing characters".
    bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::json::exception& ex) {
        // The parser counts the end of input as one more byte read.
        const bool at_end = position > text_.size();
        const char* where = text_.data() + std::min(position, text_.size());
        std::string fault;
        if (root_done_) {
            fault = "trailing characters";
        } else if (at_end) {
            fault = "EOF while parsing " + unfinished(ex);
        } else {
            fault = fault_of(ex, last_token);
        }
        error_.emplace(std::move(fault), to_position(lines_.at(where)));
        return false;
    }

private:
    // The returned reference holds only until the next emplace_back; callers fill it at once.
    Token& push(Tag tag, const char* end_of_token) {
        Token& t = tape_.tokens.emplace_back();
        t.tag = tag;
        t.end = static_cast<std::uint32_t>(tape_.tokens.size());
        t.at = lines_.at(end_of_token);
        return t;
    }

    Token& scalar(Tag tag, const char* end_of_token) {
        Token& t = push(tag, end_of_token);
        // True only when nothing is open, i.e. this scalar is the whole document.
        root_done_ = open_.empty();
        return t;
    }

    bool open(Tag tag) {
        if (open_.size() >= kMaxDepth) {
            error_.emplace("recursion limit exceeded", to_position(lines_.at(read_up_to_)));
            return false;
        }
        // The container's own index is remembered before pushing, so close() can find it.
        open_.push_back(static_cast<std::uint32_t>(tape_.tokens.size()));
        push(tag, read_up_to_);
        return true;
    }

    // Example "[1,[2]]": tokens are 0 '[', 1 '1', 2 '[', 3 '2'. The inner close sets token 2's end
    // to 4, and the outer close sets token 0's end to 4.
    bool close() {
        Token& t = tape_.tokens[open_.back()];
        open_.pop_back();
        t.end = static_cast<std::uint32_t>(tape_.tokens.size());
        t.close = lines_.at(read_up_to_);
        root_done_ = open_.empty();
        return true;
    }

    // A number is known to be complete only once the byte after it was read.
    const char* number_end() const {
        const char* end = read_up_to_;
        // Example: in "[12]" the parser had read ']', so the address steps back to just after '2'.
        // A number ending the input already ends on a digit and is left alone.
        if (end > text_.data() && !is_digit(end[-1])) --end;
        return end;
    }

    detail::Span intern(const std::string& s) {
        // Decoded strings are never longer than their quoted source, so the pool stays below the
        // input size that parse() accepts and the offsets fit 32 bits.
        const detail::Span span{static_cast<std::uint32_t>(tape_.pool.size()), static_cast<std::uint32_t>(s.size())};
        tape_.pool.append(s);
        return span;
    }

    std::string unfinished(const nlohmann::json::exception& ex) const {
        // An unterminated string is recognised from nlohmann's message. Otherwise the fault names
        // the innermost open container, or "a value" when none is open.
        if (std::string_view(ex.what()).find("invalid string") != std::string_view::npos) return "a string";
        if (open_.empty()) return "a value";
        return tape_.tokens[open_.back()].tag == Tag::Object ? "an object" : "a list";
    }

    std::string_view text_;
    const char* read_up_to_;
    LineCounter lines_;
    Tape& tape_;
    std::vector<std::uint32_t> open_;
    bool root_done_ = false;
    std::optional<Error> error_;
};

// Unchecked index into the tape.
const Token& token(const Tape* tape, std::uint32_t index) { return tape->tokens[index]; }

}  // namespace

// --- Value ---

Kind Value::kind() const { return static_cast<Kind>(token(tape_, index_).tag); }

Position Value::position() const { return to_position(token(tape_, index_).at); }

// For a container this is where its closing bracket ended; for anything else it equals position().
Position Value::end_position() const {
    const Token& t = token(tape_, index_);
    return to_position(t.tag == Tag::Array || t.tag == Tag::Object ? t.close : t.at);
}

// The count is linear in the number of children, not their subtrees, since the iterators jump over
// each child's subtree. Scalars give 0.
std::size_t Value::size() const {
    std::size_t n = 0;
    if (kind() == Kind::Array) {
        for ([[maybe_unused]] const Value& e : elements()) ++n;
    } else if (kind() == Kind::Object) {
        for ([[maybe_unused]] const Member& m : members()) ++n;
    }
    return n;
}

// These read the union directly, so callers must have checked kind() first.
bool Value::as_bool() const { return token(tape_, index_).boolean; }
std::int64_t Value::as_int() const { return token(tape_, index_).integer; }
std::uint64_t Value::as_uint() const { return token(tape_, index_).unsigned_integer; }

double Value::as_double() const {
    const Token& t = token(tape_, index_);
    switch (t.tag) {
        case Tag::Int: return static_cast<double>(t.integer);
        case Tag::Uint: return static_cast<double>(t.unsigned_integer);
        default: return t.floating;
    }
}

// The view points into the document's pool and lives as long as the document.
std::string_view Value::as_string() const {
    const detail::Span s = token(tape_, index_).text;
    return std::string_view(tape_->pool).substr(s.offset, s.length);
}

std::optional<Value> Value::find(std::string_view key) const {
    // Linear search; with duplicate keys the first in document order wins.
    for (const Member& m : members()) {
        if (m.key == key) return m.value;
    }
    return std::nullopt;
}

Value::Elements Value::elements() const {
    const Token& t = token(tape_, index_);
    // A non-array gives the empty range from its own index to itself.
    if (t.tag != Tag::Array) return {tape_, index_, index_};
    return {tape_, index_ + 1, t.end};
}

Value::Members Value::members() const {
    const Token& t = token(tape_, index_);
    if (t.tag != Tag::Object) return {tape_, index_, index_};
    return {tape_, index_ + 1, t.end};
}

Value::ElementIterator Value::Elements::begin() const { return {tape, first}; }
Value::ElementIterator Value::Elements::end() const { return {tape, last}; }
Value::MemberIterator Value::Members::begin() const { return {tape, first, last}; }
Value::MemberIterator Value::Members::end() const { return {tape, last, last}; }

Value::ElementIterator& Value::ElementIterator::operator++() {
    // Jumping to the end of the current element's subtree lands on the next sibling. Example
    // "[[1,2],3]": element 1 has end 4, and token 4 is "3".
    current_.index_ = token(current_.tape_, current_.index_).end;
    return *this;
}

Value::MemberIterator::MemberIterator(const detail::Tape* tape, std::uint32_t key_index, std::uint32_t last)
    : tape_(tape), key_index_(key_index), last_(last), member_{{}, {}, Value(tape, key_index)} {
    load();
}

Value::MemberIterator& Value::MemberIterator::operator++() {
    // The value follows its key, and the value's end is the next key. Example {"a":[1],"b":2}:
    // from key 1, token 2 ends at 4, which is key "b".
    key_index_ = token(tape_, key_index_ + 1).end;
    load();
    return *this;
}

void Value::MemberIterator::load() {
    // At the end nothing is loaded, and the last member stays in place.
    if (key_index_ >= last_) return;
    const Token& key = token(tape_, key_index_);
    member_.key = std::string_view(tape_->pool).substr(key.text.offset, key.text.length);
    member_.key_position = to_position(key.at);
    member_.value = Value(tape_, key_index_ + 1);
}

// --- parsing ---

Document::Document(std::unique_ptr<const detail::Tape> tape) : tape_(std::move(tape)) {}
// Defaulted here, after Tape is defined, so unique_ptr's deleter sees a complete type.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document, Error> parse(std::string_view text) {
    // Token indices and string offsets are 32-bit.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return support::err(Error("input too large"));
    // nlohmann skips a byte order mark, which is no JSON.
    if (text.starts_with("\xEF\xBB\xBF")) return support::err(Error("expected value", {1, 1}));

    // The tape lives on the heap, so Values keep a fixed pointer to it when the Document is moved.
    auto tape = std::make_unique<Tape>();
    TapeBuilder builder(text, *tape);
    // Only the begin iterator publishes read positions into the builder; the end iterator is a
    // sentinel.
    const TrackingIterator first(text.data(), builder.read_up_to());
    const TrackingIterator last(text.data() + text.size(), nullptr);
    // Handlers return false only from parse_error and open(), and both set the error before doing
    // so, so take_error always has one here.
    if (!nlohmann::json::sax_parse(first, last, &builder)) return support::err(builder.take_error());
    return Document(std::move(tape));
}

}  // namespace support::json
