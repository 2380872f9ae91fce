/* The three layouts of the PKCS#11 function list (v2.x, v3.0, v3.2) and
 * CK_INTERFACE. Each layout starts with a CK_VERSION and keeps every entry of
 * the layout before it at the same place, appending its own. Only the entries
 * this project calls have their real types; the others are placeholders of
 * pointer size, never called.
 * Plain C so that C programs (the benchmark floor) can share it. */
#ifndef P11BRIDGE_PKCS11_FUNCTION_LIST_H
#define P11BRIDGE_PKCS11_FUNCTION_LIST_H

#include "pkcs11/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Declared ahead because the entry types below take pointers to these structs, while the function
// lists are in turn built from those entry types. In C, a struct first named inside a parameter
// list would be a separate type, local to that prototype.
struct CK_FUNCTION_LIST;
struct CK_INTERFACE;

// Keeps the place of an entry that is not called. To start calling one, give it its real type in
// the macro below; function pointers share one size here, so no offset moves.
typedef CK_RV (*CK_UNUSED_ENTRY)(void);

typedef CK_RV (*CK_C_Initialize)(CK_VOID_PTR pInitArgs);
typedef CK_RV (*CK_C_Finalize)(CK_VOID_PTR pReserved);
// The module writes the address of its own list through the pointer; the caller does not supply
// storage for the list.
typedef CK_RV (*CK_C_GetFunctionList)(struct CK_FUNCTION_LIST **ppFunctionList);
typedef CK_RV (*CK_C_GetSlotList)(CK_BBOOL tokenPresent, CK_SLOT_ID *pSlotList, CK_ULONG *pulCount);
typedef CK_RV (*CK_C_GetTokenInfo)(CK_SLOT_ID slotID, CK_TOKEN_INFO *pInfo);
// The only entry type here that takes a callback, CK_NOTIFY, along with the pointer that is handed
// back to it.
typedef CK_RV (*CK_C_OpenSession)(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                                  CK_NOTIFY Notify, CK_SESSION_HANDLE *phSession);
typedef CK_RV (*CK_C_CloseSession)(CK_SESSION_HANDLE hSession);
typedef CK_RV (*CK_C_Login)(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR *pPin,
                            CK_ULONG ulPinLen);
typedef CK_RV (*CK_C_Logout)(CK_SESSION_HANDLE hSession);
typedef CK_RV (*CK_C_GetAttributeValue)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                        CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount);
typedef CK_RV (*CK_C_FindObjectsInit)(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE *pTemplate,
                                      CK_ULONG ulCount);
typedef CK_RV (*CK_C_FindObjects)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE *phObject,
                                  CK_ULONG ulMaxObjectCount, CK_ULONG *pulObjectCount);
typedef CK_RV (*CK_C_FindObjectsFinal)(CK_SESSION_HANDLE hSession);
typedef CK_RV (*CK_C_SignInit)(CK_SESSION_HANDLE hSession, CK_MECHANISM *pMechanism,
                               CK_OBJECT_HANDLE hKey);
typedef CK_RV (*CK_C_Sign)(CK_SESSION_HANDLE hSession, CK_BYTE *pData, CK_ULONG ulDataLen,
                           CK_BYTE *pSignature, CK_ULONG *pulSignatureLen);
// Gives a CK_INTERFACE rather than a list, so the function list is one step further away, behind
// pFunctionList.
typedef CK_RV (*CK_C_GetInterface)(CK_UTF8CHAR *pInterfaceName, CK_VERSION *pVersion,
                                   struct CK_INTERFACE **ppInterface, CK_FLAGS flags);

// The 68 entries of v2, shared as a macro so that the three structs cannot drift apart. Order is
// the binary contract: entry n lies (n - 1) pointers after the header, so C_Sign, number 44, is 43
// pointers in. Inserting, removing or swapping a line would make calls land in the wrong module
// function.
#define P11BRIDGE_V2_ENTRIES \
    CK_C_Initialize C_Initialize; /* 1 */ \
    CK_C_Finalize C_Finalize; /* 2 */ \
    CK_UNUSED_ENTRY C_GetInfo; /* 3 */ \
    CK_C_GetFunctionList C_GetFunctionList; /* 4 */ \
    CK_C_GetSlotList C_GetSlotList; /* 5 */ \
    CK_UNUSED_ENTRY C_GetSlotInfo; /* 6 */ \
    CK_C_GetTokenInfo C_GetTokenInfo; /* 7 */ \
    CK_UNUSED_ENTRY C_GetMechanismList; /* 8 */ \
    CK_UNUSED_ENTRY C_GetMechanismInfo; /* 9 */ \
    CK_UNUSED_ENTRY C_InitToken; /* 10 */ \
    CK_UNUSED_ENTRY C_InitPIN; /* 11 */ \
    CK_UNUSED_ENTRY C_SetPIN; /* 12 */ \
    CK_C_OpenSession C_OpenSession; /* 13 */ \
    CK_C_CloseSession C_CloseSession; /* 14 */ \
    CK_UNUSED_ENTRY C_CloseAllSessions; /* 15 */ \
    CK_UNUSED_ENTRY C_GetSessionInfo; /* 16 */ \
    CK_UNUSED_ENTRY C_GetOperationState; /* 17 */ \
    CK_UNUSED_ENTRY C_SetOperationState; /* 18 */ \
    CK_C_Login C_Login; /* 19 */ \
    CK_C_Logout C_Logout; /* 20 */ \
    CK_UNUSED_ENTRY C_CreateObject; /* 21 */ \
    CK_UNUSED_ENTRY C_CopyObject; /* 22 */ \
    CK_UNUSED_ENTRY C_DestroyObject; /* 23 */ \
    CK_UNUSED_ENTRY C_GetObjectSize; /* 24 */ \
    CK_C_GetAttributeValue C_GetAttributeValue; /* 25 */ \
    CK_UNUSED_ENTRY C_SetAttributeValue; /* 26 */ \
    CK_C_FindObjectsInit C_FindObjectsInit; /* 27 */ \
    CK_C_FindObjects C_FindObjects; /* 28 */ \
    CK_C_FindObjectsFinal C_FindObjectsFinal; /* 29 */ \
    CK_UNUSED_ENTRY C_EncryptInit; /* 30 */ \
    CK_UNUSED_ENTRY C_Encrypt; /* 31 */ \
    CK_UNUSED_ENTRY C_EncryptUpdate; /* 32 */ \
    CK_UNUSED_ENTRY C_EncryptFinal; /* 33 */ \
    CK_UNUSED_ENTRY C_DecryptInit; /* 34 */ \
    CK_UNUSED_ENTRY C_Decrypt; /* 35 */ \
    CK_UNUSED_ENTRY C_DecryptUpdate; /* 36 */ \
    CK_UNUSED_ENTRY C_DecryptFinal; /* 37 */ \
    CK_UNUSED_ENTRY C_DigestInit; /* 38 */ \
    CK_UNUSED_ENTRY C_Digest; /* 39 */ \
    CK_UNUSED_ENTRY C_DigestUpdate; /* 40 */ \
    CK_UNUSED_ENTRY C_DigestKey; /* 41 */ \
    CK_UNUSED_ENTRY C_DigestFinal; /* 42 */ \
    CK_C_SignInit C_SignInit; /* 43 */ \
    CK_C_Sign C_Sign; /* 44 */ \
    CK_UNUSED_ENTRY C_SignUpdate; /* 45 */ \
    CK_UNUSED_ENTRY C_SignFinal; /* 46 */ \
    CK_UNUSED_ENTRY C_SignRecoverInit; /* 47 */ \
    CK_UNUSED_ENTRY C_SignRecover; /* 48 */ \
    CK_UNUSED_ENTRY C_VerifyInit; /* 49 */ \
    CK_UNUSED_ENTRY C_Verify; /* 50 */ \
    CK_UNUSED_ENTRY C_VerifyUpdate; /* 51 */ \
    CK_UNUSED_ENTRY C_VerifyFinal; /* 52 */ \
    CK_UNUSED_ENTRY C_VerifyRecoverInit; /* 53 */ \
    CK_UNUSED_ENTRY C_VerifyRecover; /* 54 */ \
    CK_UNUSED_ENTRY C_DigestEncryptUpdate; /* 55 */ \
    CK_UNUSED_ENTRY C_DecryptDigestUpdate; /* 56 */ \
    CK_UNUSED_ENTRY C_SignEncryptUpdate; /* 57 */ \
    CK_UNUSED_ENTRY C_DecryptVerifyUpdate; /* 58 */ \
    CK_UNUSED_ENTRY C_GenerateKey; /* 59 */ \
    CK_UNUSED_ENTRY C_GenerateKeyPair; /* 60 */ \
    CK_UNUSED_ENTRY C_WrapKey; /* 61 */ \
    CK_UNUSED_ENTRY C_UnwrapKey; /* 62 */ \
    CK_UNUSED_ENTRY C_DeriveKey; /* 63 */ \
    CK_UNUSED_ENTRY C_SeedRandom; /* 64 */ \
    CK_UNUSED_ENTRY C_GenerateRandom; /* 65 */ \
    CK_UNUSED_ENTRY C_GetFunctionStatus; /* 66 */ \
    CK_UNUSED_ENTRY C_CancelFunction; /* 67 */ \
    CK_UNUSED_ENTRY C_WaitForSlotEvent; /* 68 */

// The 24 entries v3.0 adds, numbers 69 to 92. They may be used only after the v2 entries, and a v2
// list has no memory behind them, so they must not be read from one.
#define P11BRIDGE_V3_0_ENTRIES \
    CK_UNUSED_ENTRY C_GetInterfaceList; /* 69 */ \
    CK_C_GetInterface C_GetInterface; /* 70 */ \
    CK_UNUSED_ENTRY C_LoginUser; /* 71 */ \
    CK_UNUSED_ENTRY C_SessionCancel; /* 72 */ \
    CK_UNUSED_ENTRY C_MessageEncryptInit; /* 73 */ \
    CK_UNUSED_ENTRY C_EncryptMessage; /* 74 */ \
    CK_UNUSED_ENTRY C_EncryptMessageBegin; /* 75 */ \
    CK_UNUSED_ENTRY C_EncryptMessageNext; /* 76 */ \
    CK_UNUSED_ENTRY C_MessageEncryptFinal; /* 77 */ \
    CK_UNUSED_ENTRY C_MessageDecryptInit; /* 78 */ \
    CK_UNUSED_ENTRY C_DecryptMessage; /* 79 */ \
    CK_UNUSED_ENTRY C_DecryptMessageBegin; /* 80 */ \
    CK_UNUSED_ENTRY C_DecryptMessageNext; /* 81 */ \
    CK_UNUSED_ENTRY C_MessageDecryptFinal; /* 82 */ \
    CK_UNUSED_ENTRY C_MessageSignInit; /* 83 */ \
    CK_UNUSED_ENTRY C_SignMessage; /* 84 */ \
    CK_UNUSED_ENTRY C_SignMessageBegin; /* 85 */ \
    CK_UNUSED_ENTRY C_SignMessageNext; /* 86 */ \
    CK_UNUSED_ENTRY C_MessageSignFinal; /* 87 */ \
    CK_UNUSED_ENTRY C_MessageVerifyInit; /* 88 */ \
    CK_UNUSED_ENTRY C_VerifyMessage; /* 89 */ \
    CK_UNUSED_ENTRY C_VerifyMessageBegin; /* 90 */ \
    CK_UNUSED_ENTRY C_VerifyMessageNext; /* 91 */ \
    CK_UNUSED_ENTRY C_MessageVerifyFinal; /* 92 */

// The 12 entries v3.2 adds, numbers 93 to 104, which go after both earlier groups.
#define P11BRIDGE_V3_2_ENTRIES \
    CK_UNUSED_ENTRY C_EncapsulateKey; /* 93 */ \
    CK_UNUSED_ENTRY C_DecapsulateKey; /* 94 */ \
    CK_UNUSED_ENTRY C_VerifySignatureInit; /* 95 */ \
    CK_UNUSED_ENTRY C_VerifySignature; /* 96 */ \
    CK_UNUSED_ENTRY C_VerifySignatureUpdate; /* 97 */ \
    CK_UNUSED_ENTRY C_VerifySignatureFinal; /* 98 */ \
    CK_UNUSED_ENTRY C_GetSessionValidationFlags; /* 99 */ \
    CK_UNUSED_ENTRY C_AsyncComplete; /* 100 */ \
    CK_UNUSED_ENTRY C_AsyncGetID; /* 101 */ \
    CK_UNUSED_ENTRY C_AsyncJoin; /* 102 */ \
    CK_UNUSED_ENTRY C_WrapKeyAuthenticated; /* 103 */ \
    CK_UNUSED_ENTRY C_UnwrapKeyAuthenticated; /* 104 */

#ifdef _WIN32
#pragma pack(push, 1)
#endif

// The v2 layout: 552 bytes on LP64 (8 + 68 * 8) and 546 when packed on Windows (2 + 68 * 8).
typedef struct CK_FUNCTION_LIST {
    // Two bytes. On LP64 the compiler adds six bytes of padding after it to align the first
    // pointer; under the Windows packing the entries start at once, at offset 2.
    CK_VERSION version;
    P11BRIDGE_V2_ENTRIES
} CK_FUNCTION_LIST;

// The v2 layout with 24 more pointers: 744 bytes on LP64, 738 on Windows. Repeating the macro,
// rather than nesting CK_FUNCTION_LIST, lets every entry be named directly as a member.
typedef struct CK_FUNCTION_LIST_3_0 {
    CK_VERSION version;
    P11BRIDGE_V2_ENTRIES
    P11BRIDGE_V3_0_ENTRIES
} CK_FUNCTION_LIST_3_0;

// The largest layout, 840 bytes on LP64 and 834 on Windows. A shorter list can be copied into the
// front of it, and its v2 and v3.0 members then read correctly.
typedef struct CK_FUNCTION_LIST_3_2 {
    CK_VERSION version;
    P11BRIDGE_V2_ENTRIES
    P11BRIDGE_V3_0_ENTRIES
    P11BRIDGE_V3_2_ENTRIES
} CK_FUNCTION_LIST_3_2;

// Describes one function list by name, address and flags.
typedef struct CK_INTERFACE {
    CK_CHAR *pInterfaceName;
    // Untyped because the list may have any of the layouts. Each begins with a CK_VERSION, so the
    // version can be read before the pointer is cast to a particular layout.
    CK_VOID_PTR pFunctionList;
    CK_FLAGS flags;
} CK_INTERFACE;

#ifdef _WIN32
#pragma pack(pop)
#endif

#ifdef __cplusplus
}

/* The layouts a module of the target system expects, checked at compile
 * time: a wrong offset would hand the module garbage, silently. No system
 * header is included (the compiler's own offsetof), so that the checks
 * compile for any target without its SDK (tests/abi). */
#define P11BRIDGE_OFFSET(type, member) __builtin_offsetof(type, member)

namespace p11::layout {
using size = decltype(sizeof 0);
// Unit of the entry offsets checked below, together with ulong and list_header, which differ by
// platform.
constexpr size pointer = sizeof(void *);
#ifdef _WIN32
// LLP64, packed: a 4-byte CK_ULONG, no padding anywhere.
constexpr size ulong = 4;
// Two bytes: packing leaves no gap between the version and C_Initialize.
constexpr size list_header = sizeof(CK_VERSION);
static_assert(sizeof(CK_ULONG) == 4 && sizeof(CK_LONG) == 4, "CK_ULONG and CK_LONG are 32-bit on Windows");
// The macro is ~0UL, so its width follows unsigned long; a comparison with a CK_ULONG needs both
// to have the same width.
static_assert(CK_UNAVAILABLE_INFORMATION == 0xFFFFFFFFUL, "CK_UNAVAILABLE_INFORMATION is all ones of 32 bits");
// 4 + 8 + 4 bytes. The pointer sits at the unaligned offset 4, which shows that the packing took
// effect; natural alignment would put it at 8.
static_assert(sizeof(CK_ATTRIBUTE) == 16 && P11BRIDGE_OFFSET(CK_ATTRIBUTE, pValue) == 4 &&
                  P11BRIDGE_OFFSET(CK_ATTRIBUTE, ulValueLen) == 12,
              "CK_ATTRIBUTE layout");
static_assert(sizeof(CK_MECHANISM) == 16 && P11BRIDGE_OFFSET(CK_MECHANISM, pParameter) == 4 &&
                  P11BRIDGE_OFFSET(CK_MECHANISM, ulParameterLen) == 12,
              "CK_MECHANISM layout");
// The text fields take 32 + 32 + 16 + 16 = 96 bytes, then eleven 4-byte values end at 140, two
// versions at 144, and 16 bytes of time at 160.
static_assert(sizeof(CK_TOKEN_INFO) == 160 && P11BRIDGE_OFFSET(CK_TOKEN_INFO, flags) == 96 &&
                  P11BRIDGE_OFFSET(CK_TOKEN_INFO, hardwareVersion) == 140 && P11BRIDGE_OFFSET(CK_TOKEN_INFO, utcTime) == 144,
              "CK_TOKEN_INFO layout");
// Four 8-byte callbacks end at 32, the 4-byte flags at 36, and the reserved pointer at 44.
static_assert(sizeof(CK_C_INITIALIZE_ARGS) == 44 && P11BRIDGE_OFFSET(CK_C_INITIALIZE_ARGS, flags) == 32 &&
                  P11BRIDGE_OFFSET(CK_C_INITIALIZE_ARGS, pReserved) == 36,
              "CK_C_INITIALIZE_ARGS layout");
// Two pointers and 4-byte flags, with no padding at the end: in an array the next element starts
// at 20.
static_assert(sizeof(CK_INTERFACE) == 20 && P11BRIDGE_OFFSET(CK_INTERFACE, flags) == 16, "CK_INTERFACE layout");
#else
// LP64, natural alignment: an 8-byte CK_ULONG; a function list's entries
// start after the CK_VERSION padded to a pointer.
constexpr size ulong = 8;
// The 2-byte version is padded to 8, the alignment of the pointers that follow.
constexpr size list_header = pointer;
static_assert(sizeof(CK_ULONG) == 8 && sizeof(CK_LONG) == 8, "CK_ULONG and CK_LONG are 64-bit on LP64");
static_assert(CK_UNAVAILABLE_INFORMATION == 0xFFFFFFFFFFFFFFFFUL, "CK_UNAVAILABLE_INFORMATION is all ones of 64 bits");
// Three 8-byte members, so natural alignment needs no padding.
static_assert(sizeof(CK_ATTRIBUTE) == 24 && P11BRIDGE_OFFSET(CK_ATTRIBUTE, pValue) == 8 &&
                  P11BRIDGE_OFFSET(CK_ATTRIBUTE, ulValueLen) == 16,
              "CK_ATTRIBUTE layout");
static_assert(sizeof(CK_MECHANISM) == 24 && P11BRIDGE_OFFSET(CK_MECHANISM, pParameter) == 8 &&
                  P11BRIDGE_OFFSET(CK_MECHANISM, ulParameterLen) == 16,
              "CK_MECHANISM layout");
// The same 96 bytes of text, then eleven 8-byte values end at 184 and two versions at 188. The
// time ends at 204, and four bytes of padding bring the size to 208, a multiple of 8.
static_assert(sizeof(CK_TOKEN_INFO) == 208 && P11BRIDGE_OFFSET(CK_TOKEN_INFO, flags) == 96 &&
                  P11BRIDGE_OFFSET(CK_TOKEN_INFO, hardwareVersion) == 184 && P11BRIDGE_OFFSET(CK_TOKEN_INFO, utcTime) == 188,
              "CK_TOKEN_INFO layout");
// Unlike the packed form, flags fill 8 bytes here, so pReserved starts at 40.
static_assert(sizeof(CK_C_INITIALIZE_ARGS) == 48 && P11BRIDGE_OFFSET(CK_C_INITIALIZE_ARGS, flags) == 32 &&
                  P11BRIDGE_OFFSET(CK_C_INITIALIZE_ARGS, pReserved) == 40,
              "CK_C_INITIALIZE_ARGS layout");
static_assert(sizeof(CK_INTERFACE) == 24 && P11BRIDGE_OFFSET(CK_INTERFACE, flags) == 16, "CK_INTERFACE layout");
#endif
// Stops a 32-bit build, where the fixed sizes and offsets above would not hold.
static_assert(pointer == 8, "64-bit targets only");
static_assert(sizeof(CK_VERSION) == 2, "CK_VERSION layout");
// Three values of CK_ULONG width and nothing else: 24 bytes with sLen at 16 on LP64, 12 bytes with
// sLen at 8 on Windows.
static_assert(sizeof(CK_RSA_PKCS_PSS_PARAMS) == 3 * ulong && P11BRIDGE_OFFSET(CK_RSA_PKCS_PSS_PARAMS, sLen) == 2 * ulong,
              "CK_RSA_PKCS_PSS_PARAMS layout");
// Pins the first entry and number 44, so an entry added or lost before C_Sign stops the build. On
// LP64 C_Sign is at 8 + 43 * 8 = 352. The order of the entries in between rests on the numbers in
// the macro.
static_assert(P11BRIDGE_OFFSET(CK_FUNCTION_LIST, C_Initialize) == list_header &&
                  P11BRIDGE_OFFSET(CK_FUNCTION_LIST, C_Sign) == list_header + 43 * pointer,
              "v2 entries follow the version");
// The total catches an entry added or lost after C_Sign, which the offset check cannot see.
static_assert(sizeof(CK_FUNCTION_LIST) == list_header + 68 * pointer, "v2 layout");
// 68 + 24 = 92 entries. C_GetInterface is number 70, so 69 pointers come before it, at offset 560
// on LP64; this also proves that the v3.0 group starts right after the v2 one.
static_assert(sizeof(CK_FUNCTION_LIST_3_0) == list_header + 92 * pointer &&
                  P11BRIDGE_OFFSET(CK_FUNCTION_LIST_3_0, C_GetInterface) == list_header + 69 * pointer,
              "v3.0 layout");
// 92 + 12 = 104 entries; when a group grows, its total here and those of the larger layouts must
// change with it.
static_assert(sizeof(CK_FUNCTION_LIST_3_2) == list_header + 104 * pointer, "v3.2 layout");
}  // namespace p11::layout
#undef P11BRIDGE_OFFSET
#endif

#endif
