#pragma once
// A module's function list, copied once, and the calls this project makes
// through it. Every call gives a `Call`: the module's return value, or the
// fact that the entry was NULL (then nothing was called).

#include <cstddef>

#include "pkcs11/error.hpp"
#include "pkcs11/function_list.h"

namespace p11 {

enum class Layout { V2, V3_0, V3_2 };

// The outcome of one call through the function list.
class Call {
public:
    static Call returned(Function function, CK_RV rv) { return Call(function, rv, false); }
    static Call null_entry(Function function) { return Call(function, CKR_OK, true); }

    bool ok() const { return !null_ && rv_ == CKR_OK; }
    // True when the module was called and returned `value`.
    bool is(CK_RV value) const { return !null_ && rv_ == value; }
    bool was_null() const { return null_; }
    CK_RV rv() const { return rv_; }
    // NullFunction for a NULL entry, else ReturnValue with the value returned.
    Pkcs11Error error() const;

private:
    Call(Function function, CK_RV rv, bool null) : function_(function), rv_(rv), null_(null) {}

    Function function_;
    CK_RV rv_;
    bool null_;
};

class FunctionList {
public:
    FunctionList() = default;  // every entry NULL

    // Copies the part of the list at `source` that `layout` covers; entries
    // beyond it stay NULL. `source` must point at a list of that layout.
    static FunctionList copy_of(const void *source, Layout layout);

    Layout layout() const { return layout_; }

    Call initialize(CK_C_INITIALIZE_ARGS *args) const;
    Call get_slot_list(CK_BBOOL token_present, CK_SLOT_ID *slots, CK_ULONG *count) const;
    Call get_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO *info) const;
    Call open_session(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE *session) const;
    Call close_session(CK_SESSION_HANDLE session) const;
    Call login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR *pin, CK_ULONG pin_length) const;
    Call logout(CK_SESSION_HANDLE session) const;
    Call find_objects_init(CK_SESSION_HANDLE session, CK_ATTRIBUTE *templ, CK_ULONG count) const;
    Call find_objects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE *objects, CK_ULONG max_count,
                      CK_ULONG *count) const;
    Call find_objects_final(CK_SESSION_HANDLE session) const;
    Call get_attribute_value(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE *templ,
                             CK_ULONG count) const;
    Call sign_init(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key) const;
    Call sign(CK_SESSION_HANDLE session, CK_BYTE *data, CK_ULONG data_length, CK_BYTE *signature,
              CK_ULONG *signature_length) const;

private:
    // Large enough for every layout; a v2 list only fills its own part.
    CK_FUNCTION_LIST_3_2 entries_{};
    Layout layout_ = Layout::V2;
};

}  // namespace p11
