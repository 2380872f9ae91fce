#pragma once
// The PINs the tests give tokens. '-' is outside the Base64 alphabet, so
// neither can turn up by chance inside a certificate or signature text: a
// search of the helper's output for one finds only a leak.

#include <string>

namespace test_support {

inline const std::string kPin = "Pin-7f3a";
inline const std::string kWrongPin = "Wrong-PIN-0815";

// The user PIN of a fake module token whose scenario names none.
inline const std::string kFakeModuleDefaultPin = "1234";

}  // namespace test_support
