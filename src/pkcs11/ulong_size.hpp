#pragma once
// Sizes of ours (lengths in bytes, counts of entries) as the CK_ULONG a
// module takes. CK_ULONG is 32-bit on Windows while std::size_t is 64-bit,
// so a size above 4 GiB - 1 does not fit there: it is refused, never
// passed on cut short.

#include <cstddef>
#include <limits>
#include <optional>

#include "pkcs11/types.h"

namespace p11 {

constexpr std::optional<CK_ULONG> ulong_size(std::size_t size) noexcept {
    if (size > std::numeric_limits<CK_ULONG>::max()) return std::nullopt;
    return static_cast<CK_ULONG>(size);
}

}  // namespace p11
