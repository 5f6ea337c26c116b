#pragma once
// Errors travel as values: g++ 12 has no std::expected, so this is the small
// subset the code base needs.
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace support {

template <class E>
struct Err {
    E error;
};

template <class E>
Err(E) -> Err<E>;

template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return {std::forward<E>(e)};
}

struct Unit {};

template <class T, class E>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
    Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { assert(!ok()); return std::get<1>(v_); }
    const E& error() const& { assert(!ok()); return std::get<1>(v_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// A Result that carries nothing on success.
template <class E>
using Status = Result<Unit, E>;

inline Unit ok() { return {}; }

// The error of a failed result, moved out to be returned as the error of the
// caller's own result. The test stays a statement of its own, so the same
// form serves functions and coroutines alike:
//
//     if (!row) return support::pass_error(row);
//     if (!answer) co_return support::pass_error(answer);
template <class T, class E>
Err<E> pass_error(Result<T, E>& failed) {
    return {std::move(failed).error()};
}

}  // namespace support
