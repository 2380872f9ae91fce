#pragma once
// A value, or the error of loading or calling a module that kept it from
// being had. Every function that talks to a module answers with one, from
// the binding up through the token services; only there does an error
// become the Failure of a request (tokens::Result).

#include "common/expected.hpp"
#include "pkcs11/error.hpp"

namespace p11 {

template <class T>
using Outcome = common::Expected<T, Pkcs11Error>;

}  // namespace p11
