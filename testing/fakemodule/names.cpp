#include "names.hpp"

#include <array>
#include <cstdio>

namespace fake {
namespace {

struct NamedValue {
    std::string_view name;
    unsigned long value;
};

// Every CK_RV the standard names, in value order.
constexpr NamedValue return_values[] = {
    {"CKR_OK", 0x0},
    {"CKR_CANCEL", 0x1},
    {"CKR_HOST_MEMORY", 0x2},
    {"CKR_SLOT_ID_INVALID", 0x3},
    {"CKR_GENERAL_ERROR", 0x5},
    {"CKR_FUNCTION_FAILED", 0x6},
    {"CKR_ARGUMENTS_BAD", 0x7},
    {"CKR_NO_EVENT", 0x8},
    {"CKR_NEED_TO_CREATE_THREADS", 0x9},
    {"CKR_CANT_LOCK", 0xa},
    {"CKR_ATTRIBUTE_READ_ONLY", 0x10},
    {"CKR_ATTRIBUTE_SENSITIVE", 0x11},
    {"CKR_ATTRIBUTE_TYPE_INVALID", 0x12},
    {"CKR_ATTRIBUTE_VALUE_INVALID", 0x13},
    {"CKR_ACTION_PROHIBITED", 0x1b},
    {"CKR_DATA_INVALID", 0x20},
    {"CKR_DATA_LEN_RANGE", 0x21},
    {"CKR_DEVICE_ERROR", 0x30},
    {"CKR_DEVICE_MEMORY", 0x31},
    {"CKR_DEVICE_REMOVED", 0x32},
    {"CKR_ENCRYPTED_DATA_INVALID", 0x40},
    {"CKR_ENCRYPTED_DATA_LEN_RANGE", 0x41},
    {"CKR_FUNCTION_CANCELED", 0x50},
    {"CKR_FUNCTION_NOT_PARALLEL", 0x51},
    {"CKR_FUNCTION_NOT_SUPPORTED", 0x54},
    {"CKR_KEY_HANDLE_INVALID", 0x60},
    {"CKR_KEY_SIZE_RANGE", 0x62},
    {"CKR_KEY_TYPE_INCONSISTENT", 0x63},
    {"CKR_KEY_NOT_NEEDED", 0x64},
    {"CKR_KEY_CHANGED", 0x65},
    {"CKR_KEY_NEEDED", 0x66},
    {"CKR_KEY_INDIGESTIBLE", 0x67},
    {"CKR_KEY_FUNCTION_NOT_PERMITTED", 0x68},
    {"CKR_KEY_NOT_WRAPPABLE", 0x69},
    {"CKR_KEY_UNEXTRACTABLE", 0x6a},
    {"CKR_MECHANISM_INVALID", 0x70},
    {"CKR_MECHANISM_PARAM_INVALID", 0x71},
    {"CKR_OBJECT_HANDLE_INVALID", 0x82},
    {"CKR_OPERATION_ACTIVE", 0x90},
    {"CKR_OPERATION_NOT_INITIALIZED", 0x91},
    {"CKR_PIN_INCORRECT", 0xa0},
    {"CKR_PIN_INVALID", 0xa1},
    {"CKR_PIN_LEN_RANGE", 0xa2},
    {"CKR_PIN_EXPIRED", 0xa3},
    {"CKR_PIN_LOCKED", 0xa4},
    {"CKR_SESSION_CLOSED", 0xb0},
    {"CKR_SESSION_COUNT", 0xb1},
    {"CKR_SESSION_HANDLE_INVALID", 0xb3},
    {"CKR_SESSION_PARALLEL_NOT_SUPPORTED", 0xb4},
    {"CKR_SESSION_READ_ONLY", 0xb5},
    {"CKR_SESSION_EXISTS", 0xb6},
    {"CKR_SESSION_READ_ONLY_EXISTS", 0xb7},
    {"CKR_SESSION_READ_WRITE_SO_EXISTS", 0xb8},
    {"CKR_SIGNATURE_INVALID", 0xc0},
    {"CKR_SIGNATURE_LEN_RANGE", 0xc1},
    {"CKR_TEMPLATE_INCOMPLETE", 0xd0},
    {"CKR_TEMPLATE_INCONSISTENT", 0xd1},
    {"CKR_TOKEN_NOT_PRESENT", 0xe0},
    {"CKR_TOKEN_NOT_RECOGNIZED", 0xe1},
    {"CKR_TOKEN_WRITE_PROTECTED", 0xe2},
    {"CKR_UNWRAPPING_KEY_HANDLE_INVALID", 0xf0},
    {"CKR_UNWRAPPING_KEY_SIZE_RANGE", 0xf1},
    {"CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT", 0xf2},
    {"CKR_USER_ALREADY_LOGGED_IN", 0x100},
    {"CKR_USER_NOT_LOGGED_IN", 0x101},
    {"CKR_USER_PIN_NOT_INITIALIZED", 0x102},
    {"CKR_USER_TYPE_INVALID", 0x103},
    {"CKR_USER_ANOTHER_ALREADY_LOGGED_IN", 0x104},
    {"CKR_USER_TOO_MANY_TYPES", 0x105},
    {"CKR_WRAPPED_KEY_INVALID", 0x110},
    {"CKR_WRAPPED_KEY_LEN_RANGE", 0x112},
    {"CKR_WRAPPING_KEY_HANDLE_INVALID", 0x113},
    {"CKR_WRAPPING_KEY_SIZE_RANGE", 0x114},
    {"CKR_WRAPPING_KEY_TYPE_INCONSISTENT", 0x115},
    {"CKR_RANDOM_SEED_NOT_SUPPORTED", 0x120},
    {"CKR_RANDOM_NO_RNG", 0x121},
    {"CKR_DOMAIN_PARAMS_INVALID", 0x130},
    {"CKR_CURVE_NOT_SUPPORTED", 0x140},
    {"CKR_BUFFER_TOO_SMALL", 0x150},
    {"CKR_SAVED_STATE_INVALID", 0x160},
    {"CKR_INFORMATION_SENSITIVE", 0x170},
    {"CKR_STATE_UNSAVEABLE", 0x180},
    {"CKR_CRYPTOKI_NOT_INITIALIZED", 0x190},
    {"CKR_CRYPTOKI_ALREADY_INITIALIZED", 0x191},
    {"CKR_MUTEX_BAD", 0x1a0},
    {"CKR_MUTEX_NOT_LOCKED", 0x1a1},
    {"CKR_NEW_PIN_MODE", 0x1b0},
    {"CKR_NEXT_OTP", 0x1b1},
    {"CKR_EXCEEDED_MAX_ITERATIONS", 0x1b5},
    {"CKR_FIPS_SELF_TEST_FAILED", 0x1b6},
    {"CKR_LIBRARY_LOAD_FAILED", 0x1b7},
    {"CKR_PIN_TOO_WEAK", 0x1b8},
    {"CKR_PUBLIC_KEY_INVALID", 0x1b9},
    {"CKR_FUNCTION_REJECTED", 0x200},
    {"CKR_VENDOR_DEFINED", 0x80000000},
};

// The CK_TOKEN_INFO flags.
constexpr NamedValue token_flags[] = {
    {"CKF_RNG", 0x1},
    {"CKF_WRITE_PROTECTED", 0x2},
    {"CKF_LOGIN_REQUIRED", 0x4},
    {"CKF_USER_PIN_INITIALIZED", 0x8},
    {"CKF_RESTORE_KEY_NOT_NEEDED", 0x20},
    {"CKF_CLOCK_ON_TOKEN", 0x40},
    {"CKF_PROTECTED_AUTHENTICATION_PATH", 0x100},
    {"CKF_DUAL_CRYPTO_OPERATIONS", 0x200},
    {"CKF_TOKEN_INITIALIZED", 0x400},
    {"CKF_SECONDARY_AUTHENTICATION", 0x800},
    {"CKF_USER_PIN_COUNT_LOW", 0x10000},
    {"CKF_USER_PIN_FINAL_TRY", 0x20000},
    {"CKF_USER_PIN_LOCKED", 0x40000},
    {"CKF_USER_PIN_TO_BE_CHANGED", 0x80000},
    {"CKF_SO_PIN_COUNT_LOW", 0x100000},
    {"CKF_SO_PIN_FINAL_TRY", 0x200000},
    {"CKF_SO_PIN_LOCKED", 0x400000},
    {"CKF_SO_PIN_TO_BE_CHANGED", 0x800000},
    {"CKF_ERROR_STATE", 0x1000000},
};

constexpr NamedValue object_classes[] = {
    {"CKO_CERTIFICATE", CKO_CERTIFICATE},
    {"CKO_PUBLIC_KEY", CKO_PUBLIC_KEY},
    {"CKO_PRIVATE_KEY", CKO_PRIVATE_KEY},
};

constexpr NamedValue attribute_types[] = {
    {"CKA_CLASS", CKA_CLASS},
    {"CKA_VALUE", CKA_VALUE},
    {"CKA_ID", CKA_ID},
    {"CKA_ALWAYS_AUTHENTICATE", CKA_ALWAYS_AUTHENTICATE},
    {"CKA_MODULUS", CKA_MODULUS},
    {"CKA_PUBLIC_EXPONENT", CKA_PUBLIC_EXPONENT},
    {"CKA_PUBLIC_KEY_INFO", CKA_PUBLIC_KEY_INFO},
};

constexpr NamedValue mechanisms[] = {
    {"CKM_RSA_PKCS", CKM_RSA_PKCS},
    {"CKM_ECDSA", CKM_ECDSA},
};

constexpr std::array<std::string_view, function_count> function_names = {
    "C_GetInterface",  "C_GetFunctionList", "C_Initialize",        "C_Finalize",
    "C_GetSlotList",   "C_GetTokenInfo",    "C_OpenSession",       "C_CloseSession",
    "C_Login",         "C_Logout",          "C_FindObjectsInit",   "C_FindObjects",
    "C_FindObjectsFinal", "C_GetAttributeValue", "C_SignInit",     "C_Sign",
};

template <std::size_t N>
std::optional<std::string_view> name_in(const NamedValue (&table)[N], unsigned long value) {
    for (const auto &entry : table)
        if (entry.value == value) return entry.name;
    return std::nullopt;
}

template <std::size_t N>
std::optional<unsigned long> value_in(const NamedValue (&table)[N], std::string_view name) {
    for (const auto &entry : table)
        if (entry.name == name) return entry.value;
    return std::nullopt;
}

std::string named_or_hex(std::optional<std::string_view> name, unsigned long value) {
    if (name) return std::string(*name);
    return hex_number(value);
}

}  // namespace

std::string hex_number(unsigned long value) {
    char text[2 + 16 + 1];
    std::snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

std::string return_value_text(CK_RV rv) { return named_or_hex(name_in(return_values, rv), rv); }
std::optional<CK_RV> return_value_named(std::string_view name) { return value_in(return_values, name); }

std::optional<CK_FLAGS> token_flag_named(std::string_view name) { return value_in(token_flags, name); }

std::string object_class_text(CK_OBJECT_CLASS value) { return named_or_hex(name_in(object_classes, value), value); }
std::string attribute_type_text(CK_ATTRIBUTE_TYPE type) { return named_or_hex(name_in(attribute_types, type), type); }
std::string mechanism_text(CK_MECHANISM_TYPE type) { return named_or_hex(name_in(mechanisms, type), type); }

std::string_view function_name(Fn fn) { return function_names[static_cast<std::size_t>(fn)]; }

std::optional<Fn> function_named(std::string_view name) {
    for (std::size_t i = 0; i < function_names.size(); ++i)
        if (function_names[i] == name) return static_cast<Fn>(i);
    return std::nullopt;
}

}  // namespace fake
