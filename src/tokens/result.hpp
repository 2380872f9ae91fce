#pragma once
// A token service's outcome: its value or the failure the request ends with.

#include <utility>
#include <variant>

#include "tokens/failure.hpp"

namespace tokens {

template <class T>
class Result {
public:
    Result(T value) : outcome_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : outcome_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return outcome_.index() == 0; }
    T &value() { return std::get<0>(outcome_); }
    const T &value() const { return std::get<0>(outcome_); }
    Failure &failure() { return std::get<1>(outcome_); }
    const Failure &failure() const { return std::get<1>(outcome_); }

private:
    std::variant<T, Failure> outcome_;
};

}  // namespace tokens
