#pragma once

namespace tokens {

// The signing mechanism family of a request: CKM_RSA_PKCS or CKM_ECDSA.
enum class Mechanism { rsa, ecdsa };

}  // namespace tokens
