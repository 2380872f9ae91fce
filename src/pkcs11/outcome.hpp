#pragma once
// A value, or the error of loading or calling a module that kept it from
// being had. Every function that talks to a module answers with one, from
// the binding up through the token services; only there does an error
// become the Failure of a request (tokens::Result).

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "pkcs11/error.hpp"

namespace p11 {

template <class T>
class Outcome {
    template <class U>
    static constexpr bool is_error = std::is_constructible_v<Pkcs11Error, U>;

public:
    // From the value, from an error, or from any one kind of error
    // (ReturnValue, NullFunction, ...), as a std::variant converts.
    template <class U, std::enable_if_t<std::is_constructible_v<T, U> && !is_error<U>, int> = 0>
    Outcome(U &&value) : outcome_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class U, std::enable_if_t<is_error<U>, int> = 0>
    Outcome(U &&error) : outcome_(std::in_place_index<1>, std::forward<U>(error)) {}

    bool ok() const { return outcome_.index() == 0; }
    T &value() { return std::get<0>(outcome_); }
    const T &value() const { return std::get<0>(outcome_); }
    const Pkcs11Error &error() const { return std::get<1>(outcome_); }

private:
    std::variant<T, Pkcs11Error> outcome_;
};

// Success with nothing to hand back, or the error.
template <>
class Outcome<void> {
public:
    Outcome() = default;
    template <class U, std::enable_if_t<std::is_constructible_v<Pkcs11Error, U>, int> = 0>
    Outcome(U &&error) : error_(std::in_place, std::forward<U>(error)) {}

    bool ok() const { return !error_.has_value(); }
    const Pkcs11Error &error() const { return *error_; }

private:
    std::optional<Pkcs11Error> error_;
};

}  // namespace p11
