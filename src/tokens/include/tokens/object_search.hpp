#pragma once
// Object searches and attribute reads within one session, following the
// standard's two-call conventions.

#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "pkcs11/functions.hpp"
#include "pkcs11/outcome.hpp"
#include "tokens/bytes.hpp"

namespace tokens {

using ObjectHandles = std::vector<CK_OBJECT_HANDLE>;

// No search keeps more handles than this. A module that goes on filling
// every batch (or overstating its count) would otherwise be asked forever
// while the list grows without end. Real tokens hold tens of objects, a
// large HSM partition some thousands; 65 536 handles take half a megabyte
// and a few thousand calls.
inline constexpr std::size_t kMaxSearchHandles = 65536;

// The handles of the objects that match `templ`, in the module's order,
// fetched 10 per C_FindObjects call; a search past kMaxSearchHandles fails
// (EndlessAnswers of FindObjects). C_FindObjectsFinal follows every
// successful C_FindObjectsInit, also when the search fails.
p11::Outcome<ObjectHandles> find_objects(const p11::FunctionList &functions, CK_SESSION_HANDLE session,
                                         std::span<CK_ATTRIBUTE> templ);

// One requested attribute: its bytes, or nullopt when the object does not
// report it (absent, sensitive, unknown to the token, unavailable).
using AttributeValue = std::optional<Bytes>;

// The requested attributes of `object`, in the requested order, or the
// error of a read the module fails (CKR_HOST_MEMORY of GetAttributeValue when
// a buffer for a value cannot be had).
p11::Outcome<std::vector<AttributeValue>> read_attributes(const p11::FunctionList &functions,
                                                          CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                                          std::initializer_list<CK_ATTRIBUTE_TYPE> types);

}  // namespace tokens
