/*
 * Reads parsed JSON values into typed targets. Fields::apply walks an object's members in document
 * order, matches each to a binding by key or alias, and hands the value to the read_into overload
 * for that binding's type through a type-erased pointer. The scalar readers check the value's kind
 * and range. Their error texts name the offending value through unexpected and quoted, and give
 * its position. Untyped targets are rebuilt recursively as nlohmann values, with repeated keys
 * resolved the way assignment by key would resolve them.
 */
#include "support/json_record.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>

namespace support::json {

namespace {

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// How error texts name what a value is.
std::string unexpected(const Value& v) {
    switch (v.kind()) {
        case Kind::Null: return "null";
        case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::Int: return fmt::format("integer `{}`", v.as_int());
        case Kind::Uint: return fmt::format("integer `{}`", v.as_uint());
        // The double is spelled the way nlohmann's dump spells it.
        case Kind::Double: return fmt::format("floating point `{}`", nlohmann::json(v.as_double()).dump());
        case Kind::String: return "string " + quoted(v.as_string());
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

// Declared ahead because untyped and untyped_object call each other for nested objects.
template <class J>
J untyped_object(const Value& v);

template <class J>
J untyped(const Value& v) {
    switch (v.kind()) {
        case Kind::Null: return J(nullptr);
        case Kind::Bool: return J(v.as_bool());
        case Kind::Int: return J(v.as_int());
        case Kind::Uint: return J(v.as_uint());
        case Kind::Double: return J(v.as_double());
        case Kind::String: return J(std::string(v.as_string()));
        case Kind::Array: {
            J array = J::array();
            // Recursion is as deep as the nesting, and parse refuses nesting past kMaxDepth.
            for (const Value& element : v.elements()) array.push_back(untyped<J>(element));
            return array;
        }
        case Kind::Object: return untyped_object<J>(v);
    }
    return J();
}

// A key given twice keeps its first place and takes its last value, as
// assigning by key would. An ordered object finds a key by walking all of
// its keys, so assigning each member in turn would make n keys cost n²: the
// members are appended in place, and past a handful of keys a repeated one
// is found through an index.
template <class J>
J untyped_object(const Value& v) {
    J object = J::object();
    if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
        // While at most this many keys are held, a repeated key is found by comparing against each
        // of them.
        constexpr std::size_t kWalked = 8;
        // The map's vector itself: its own operator[] looks keys up by walking.
        using Container = typename J::object_t::Container;
        auto& members = static_cast<Container&>(object.template get_ref<typename J::object_t&>());
        // Reserved in full, so that the index's views of the keys stay valid.
        members.reserve(v.size());
        std::unordered_map<std::string_view, std::size_t> index;
        for (const Member& m : v.members()) {
            std::optional<std::size_t> seen;
            if (members.size() <= kWalked) {
                for (std::size_t i = 0; i < members.size(); ++i) {
                    // Keys in members are already distinct, so at most one index matches and no
                    // early exit is needed.
                    if (members[i].first == m.key) seen = i;
                }
            } else {
                if (index.empty()) {
                    index.reserve(members.capacity());
                    for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
                }
                if (auto found = index.find(m.key); found != index.end()) seen = found->second;
            }
            if (seen) {
                // Example: {"a":1,"b":2,"a":3} gives "a" at place 0 with value 3, and two members.
                members[*seen].second = untyped<J>(m.value);
                continue;
            }
            members.emplace_back(std::string(m.key), untyped<J>(m.value));
            if (!index.empty()) index.emplace(members.back().first, members.size() - 1);
        }
    } else {
        // nlohmann::json's own assignment by key gives the same last-value-wins result, with the
        // keys held in sorted order.
        for (const Member& m : v.members()) object[std::string(m.key)] = untyped<J>(m.value);
    }
    return object;
}

}  // namespace

Fields::Binding* Fields::find(std::string_view key) {
    for (Binding& b : bindings_) {
        // An empty alias is skipped so that an empty key cannot match every binding that has no
        // alias. The first matching binding wins.
        if (b.key == key || (!b.alias.empty() && b.alias == key)) return &b;
    }
    return nullptr;
}

Status<Error> Fields::apply(const Value& object) {
    if (object.kind() != Kind::Object) {
        // A record that called name() is called "struct X" in the message; otherwise the expected
        // kind is "a map".
        return support::err(detail::type_error(object, name_.empty() ? "a map" : fmt::format("struct {}", name_)));
    }
    for (const Member& m : object.members()) {
        Binding* b = find(m.key);
        // Unknown keys are skipped without their values being read, so they may hold anything.
        if (b == nullptr) continue;
        // Key and alias map to the same binding, so giving "started_at" after "startedAt" is
        // refused here too. The error names the main key and points at the second key.
        if (b->seen) return support::err(Error(fmt::format("duplicate field `{}`", b->key), m.key_position));
        // Seen flags are never cleared, so each Fields serves one apply; the Record overload of
        // read_into builds a fresh one each time.
        b->seen = true;
        auto read = b->read(m.value, b->target);
        // Targets read before a fault stay written.
        if (!read) return read;
    }
    // Missing fields are checked only after every member is read, so a fault inside a member is
    // reported before any missing field. A missing field is reported at the object's closing
    // bracket.
    for (Binding& b : bindings_) {
        if (b.seen) continue;
        if (b.reset == nullptr) {
            return support::err(Error(fmt::format("missing field `{}`", b.key), object.end_position()));
        }
        b.reset(b.target);
    }
    return support::ok();
}

// --- scalars ---

namespace detail {

Error type_error(const Value& value, std::string_view expected) {
    // For a scalar the position is just after its last byte; for a container it is its opening
    // bracket.
    return Error(fmt::format("invalid type: {}, expected {}", unexpected(value), expected), value.position());
}

Error length_error(const Value& value, std::string_view expected) {
    return Error(fmt::format("invalid length {}, expected {}", value.size(), expected), value.end_position());
}

Result<std::int64_t, Error> read_signed(const Value& value, std::int64_t min, std::int64_t max,
                                        std::string_view type_name) {
    const auto out_of_range = [&] {
        return Error(fmt::format("invalid value: {}, expected {}", unexpected(value), type_name), value.position());
    };
    switch (value.kind()) {
        case Kind::Int:
            if (value.as_int() < min || value.as_int() > max) return support::err(out_of_range());
            return value.as_int();
        case Kind::Uint:
            // A Uint value is never negative, so only the upper bound is checked. Example: 200
            // read as i8 is refused as "invalid value: integer `200`, expected i8".
            if (value.as_uint() > static_cast<std::uint64_t>(max)) return support::err(out_of_range());
            return static_cast<std::int64_t>(value.as_uint());
        default:
            return support::err(type_error(value, type_name));
    }
}

Result<std::uint64_t, Error> read_unsigned(const Value& value, std::uint64_t max, std::string_view type_name) {
    const auto out_of_range = [&] {
        return Error(fmt::format("invalid value: {}, expected {}", unexpected(value), type_name), value.position());
    };
    switch (value.kind()) {
        case Kind::Int:
            // nlohmann reports every non-negative integer as unsigned, so this one is below zero.
            if (value.as_int() < 0 || static_cast<std::uint64_t>(value.as_int()) > max) {
                return support::err(out_of_range());
            }
            return static_cast<std::uint64_t>(value.as_int());
        case Kind::Uint:
            if (value.as_uint() > max) return support::err(out_of_range());
            return value.as_uint();
        default:
            return support::err(type_error(value, type_name));
    }
}

}  // namespace detail

Status<Error> read_into(const Value& value, std::string& out) {
    if (value.kind() != Kind::String) return support::err(detail::type_error(value, "a string"));
    // The text is copied, since the view is valid only while the Document lives.
    out.assign(value.as_string());
    return support::ok();
}

Status<Error> read_into(const Value& value, bool& out) {
    if (value.kind() != Kind::Bool) return support::err(detail::type_error(value, "a boolean"));
    out = value.as_bool();
    return support::ok();
}

Status<Error> read_into(const Value& value, double& out) {
    const Kind k = value.kind();
    // Integers are accepted as well as floats. The error names the type f64.
    if (k != Kind::Int && k != Kind::Uint && k != Kind::Double) return support::err(detail::type_error(value, "f64"));
    out = value.as_double();
    return support::ok();
}

Status<Error> read_into(const Value& value, nlohmann::json& out) {
    out = untyped<nlohmann::json>(value);
    return support::ok();
}

Status<Error> read_into(const Value& value, nlohmann::ordered_json& out) {
    // The ordered form keeps a repeated key at its first place with its last value.
    out = untyped<nlohmann::ordered_json>(value);
    return support::ok();
}

}  // namespace support::json
