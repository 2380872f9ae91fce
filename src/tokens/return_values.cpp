#include "tokens/return_values.hpp"

#include <algorithm>
#include <iterator>

namespace tokens {
namespace {

// Sorted by value, so that a lookup is a binary search.
constexpr KnownReturnValue known_values[] = {
#define P11_RETURN_VALUE(name, value, code, description) \
    {value, #name, description, FailureCode::code, FailureCode::code == FailureCode::wrong_pin},
#include "tokens/return_values.def"
#undef P11_RETURN_VALUE
};

static_assert(std::is_sorted(std::begin(known_values), std::end(known_values),
                             [](const KnownReturnValue &a, const KnownReturnValue &b) {
                                 return a.value < b.value;
                             }));

}  // namespace

const KnownReturnValue *find_known_return_value(CK_RV value) {
    const auto found = std::lower_bound(std::begin(known_values), std::end(known_values), value,
                                        [](const KnownReturnValue &known, CK_RV v) {
                                            return known.value < v;
                                        });
    if (found == std::end(known_values) || found->value != value) return nullptr;
    return &*found;
}

}  // namespace tokens
