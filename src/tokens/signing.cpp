#include "tokens/signing.hpp"

namespace tokens {

Result<std::string> sign_flow(const SignFields &, const PinLineReader &) {
    return Failure{FailureCode::module, false, "not built yet"};
}

}  // namespace tokens
