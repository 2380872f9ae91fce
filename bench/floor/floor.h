/* The floor: the PKCS#11 calls a request must make, in the helper's order,
 * and nothing else. No JSON, no Base64, no SHA-256, no copies kept: the
 * values the module hands out land in scratch buffers that are reused. What
 * the helper spends above these programs is its own cost. */
#ifndef P11BRIDGE_BENCH_FLOOR_H
#define P11BRIDGE_BENCH_FLOOR_H

#include "pkcs11/function_list.h"

struct floor_module {
    void *library;
    CK_FUNCTION_LIST *functions; /* the module's own list; every layout starts with the v2 entries */
};

/* dlopen, C_GetInterface when exported (a version 3 list is used as it is),
 * else C_GetFunctionList, then C_Initialize with CKF_OS_LOCKING_OK. */
int floor_open_module(const char *path, struct floor_module *module);

/* C_GetSlotList twice (count, then the list), again while the module says
 * CKR_BUFFER_TOO_SMALL. The list is malloc'd; *count holds its length. */
CK_SLOT_ID *floor_list_slots(const struct floor_module *module, CK_ULONG *count);

/* Called for each certificate with a non-empty CKA_VALUE. The bytes are the
 * module's answer in scratch storage, valid only during the call. */
typedef void (*floor_certificate_fn)(void *context, const unsigned char *value, CK_ULONG value_length,
                                     const unsigned char *id, CK_ULONG id_length);

struct floor_token_counts {
    CK_ULONG certificates;
    CK_ULONG key_ids;
};

/* The token reading: C_GetTokenInfo, a read-only session, the certificate
 * search with CKA_VALUE and CKA_ID of each, the private and public key
 * searches with CKA_ID of each, C_CloseSession. 0 when the token was read. */
int floor_read_token(const struct floor_module *module, CK_SLOT_ID slot, CK_TOKEN_INFO *info,
                     floor_certificate_fn on_certificate, void *context, struct floor_token_counts *counts);

/* An object search: C_FindObjectsInit, C_FindObjects with room for 10 until
 * a call returns fewer, C_FindObjectsFinal. The handles are malloc'd. */
CK_OBJECT_HANDLE *floor_find_objects(const struct floor_module *module, CK_SESSION_HANDLE session,
                                     CK_ATTRIBUTE *templ, CK_ULONG attributes, CK_ULONG *found, CK_RV *rv);

/* The minimal location on one token: a read-only session, the certificate
 * search, CKA_VALUE and CKA_ID of each certificate in the module's order up
 * to the first whose value is `der` (byte for byte), C_CloseSession. 0 when
 * that certificate was found; its CKA_ID is then in id[0..*id_length). */
int floor_find_certificate(const struct floor_module *module, CK_SLOT_ID slot, const unsigned char *der,
                           CK_ULONG der_length, unsigned char *id, CK_ULONG id_room, CK_ULONG *id_length);

/* The calls of the signing session: C_OpenSession, C_Logout, C_Login, the
 * private-key search with CKA_ID (the class alone for an empty id),
 * CKA_ALWAYS_AUTHENTICATE, C_SignInit, C_Sign twice, C_Logout,
 * C_CloseSession. 0 when there is a signature; its length in *length. */
int floor_sign(const struct floor_module *module, CK_SLOT_ID slot, const char *pin, CK_MECHANISM_TYPE mechanism,
               const unsigned char *id, CK_ULONG id_length, const char *data, CK_ULONG *length);

/* Whether the token's serial number, without its blank padding, is `serial`. */
int floor_serial_is(const CK_TOKEN_INFO *info, const char *serial);

/* The first 64 KiB of a file, malloc'd. */
unsigned char *floor_read_file(const char *path, CK_ULONG *length);

#endif
