/*
 * Forwards each call to the matching entry of a private copy of the module's function list. Each
 * wrapper goes through one template, which tests the entry for NULL, marks the call as running,
 * and wraps the return value in a Call. The copy holds addresses inside the module, so the library
 * must stay loaded for as long as calls are made through it.
 */
#include "pkcs11/functions.hpp"

#include <cstring>

#include "pkcs11/running_call.hpp"

namespace p11 {
namespace {

// The number of bytes that may be read from a module's list of this layout. A value outside the
// enum falls back to the smallest, v2, so that no more is read than every layout has.
std::size_t size_of(Layout layout) {
    switch (layout) {
        case Layout::V2: return sizeof(CK_FUNCTION_LIST);
        case Layout::V3_0: return sizeof(CK_FUNCTION_LIST_3_0);
        case Layout::V3_2: return sizeof(CK_FUNCTION_LIST_3_2);
    }
    return sizeof(CK_FUNCTION_LIST);
}

// Entry is deduced from the list member, so the arguments are checked against that entry's own
// signature at compile time.
template <class Entry, class... Args>
Call invoke(Function function, Entry entry, Args... args) {
    // Tested before the marker is set, so a NULL entry is never reported as a running call.
    if (entry == nullptr) return Call::null_entry(function);
    // Must be a named local: it lives until the entry has returned and the Call is built, then
    // restores the earlier mark.
    const RunningCall running(function);
    return Call::returned(function, entry(args...));
}

}  // namespace

// The null flag is tested first because a NULL entry also stores CKR_OK. Success is not tested
// for: an ok() call would give a ReturnValue holding CKR_OK.
Pkcs11Error Call::error() const {
    if (null_) return NullFunction{};
    return ReturnValue{function_, rv_};
}

FunctionList FunctionList::copy_of(const void *source, Layout layout) {
    FunctionList list;
    // Works because each layout is a prefix of the next. On LP64 a v2 list fills 552 of the 840
    // bytes and the rest stays zero; naming too large a layout would read past the module's list.
    std::memcpy(&list.entries_, source, size_of(layout));
    list.layout_ = layout;
    return list;
}

Call FunctionList::initialize(CK_C_INITIALIZE_ARGS *args) const {
    return invoke(Function::Initialize, entries_.C_Initialize, static_cast<CK_VOID_PTR>(args));
}

Call FunctionList::get_slot_list(CK_BBOOL token_present, CK_SLOT_ID *slots, CK_ULONG *count) const {
    return invoke(Function::GetSlotList, entries_.C_GetSlotList, token_present, slots, count);
}

Call FunctionList::get_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO *info) const {
    return invoke(Function::GetTokenInfo, entries_.C_GetTokenInfo, slot, info);
}

// Passes no application pointer and no callback, so the module has nothing to notify during the
// session.
Call FunctionList::open_session(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE *session) const {
    return invoke(Function::OpenSession, entries_.C_OpenSession, slot, flags, static_cast<CK_VOID_PTR>(nullptr),
                  static_cast<CK_NOTIFY>(nullptr), session);
}

Call FunctionList::close_session(CK_SESSION_HANDLE session) const {
    return invoke(Function::CloseSession, entries_.C_CloseSession, session);
}

Call FunctionList::login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR *pin,
                         CK_ULONG pin_length) const {
    return invoke(Function::Login, entries_.C_Login, session, user, pin, pin_length);
}

Call FunctionList::logout(CK_SESSION_HANDLE session) const {
    return invoke(Function::Logout, entries_.C_Logout, session);
}

Call FunctionList::find_objects_init(CK_SESSION_HANDLE session, CK_ATTRIBUTE *templ, CK_ULONG count) const {
    return invoke(Function::FindObjectsInit, entries_.C_FindObjectsInit, session, templ, count);
}

Call FunctionList::find_objects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE *objects, CK_ULONG max_count,
                                CK_ULONG *count) const {
    return invoke(Function::FindObjects, entries_.C_FindObjects, session, objects, max_count, count);
}

Call FunctionList::find_objects_final(CK_SESSION_HANDLE session) const {
    return invoke(Function::FindObjectsFinal, entries_.C_FindObjectsFinal, session);
}

Call FunctionList::get_attribute_value(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE *templ,
                                       CK_ULONG count) const {
    return invoke(Function::GetAttributeValue, entries_.C_GetAttributeValue, session, object, templ, count);
}

Call FunctionList::sign_init(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key) const {
    return invoke(Function::SignInit, entries_.C_SignInit, session, mechanism, key);
}

Call FunctionList::sign(CK_SESSION_HANDLE session, CK_BYTE *data, CK_ULONG data_length, CK_BYTE *signature,
                        CK_ULONG *signature_length) const {
    return invoke(Function::Sign, entries_.C_Sign, session, data, data_length, signature, signature_length);
}

}  // namespace p11
