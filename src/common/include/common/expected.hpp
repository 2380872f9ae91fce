#pragma once
// A value, or the error that kept it from being had: the one outcome type
// from the module binding up to the token services, each layer naming it
// with its own error (p11::Outcome, tokens::Result).

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace common {

template <class T, class E>
class Expected {
    template <class U>
    static constexpr bool is_error = std::is_constructible_v<E, U>;

public:
    // From the value, or from anything the error type is made from (for a
    // variant of error kinds, any one kind), as a std::variant converts.
    template <class U, std::enable_if_t<std::is_constructible_v<T, U> && !is_error<U>, int> = 0>
    Expected(U &&value) : outcome_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class U, std::enable_if_t<is_error<U>, int> = 0>
    Expected(U &&error) : outcome_(std::in_place_index<1>, std::forward<U>(error)) {}

    bool ok() const { return outcome_.index() == 0; }
    T &value() { return std::get<0>(outcome_); }
    const T &value() const { return std::get<0>(outcome_); }
    E &error() { return std::get<1>(outcome_); }
    const E &error() const { return std::get<1>(outcome_); }

private:
    std::variant<T, E> outcome_;
};

// Success with nothing to hand back, or the error.
template <class E>
class Expected<void, E> {
public:
    Expected() = default;
    template <class U, std::enable_if_t<std::is_constructible_v<E, U>, int> = 0>
    Expected(U &&error) : error_(std::in_place, std::forward<U>(error)) {}

    bool ok() const { return !error_.has_value(); }
    E &error() { return *error_; }
    const E &error() const { return *error_; }

private:
    std::optional<E> error_;
};

}  // namespace common
