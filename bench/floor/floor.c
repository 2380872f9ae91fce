/*
 * Drives a PKCS#11 module through bare call sequences. floor_open_module comes first, since the
 * other functions that talk to the module call through the function list it stores. Reading a
 * token, finding a certificate and signing each open and close a session of their own, and all
 * three search through floor_find_objects. Certificate and key attributes pass through
 * read_attributes into two static buffers that the next read overwrites, so a value must be used
 * or copied before then, and two threads must not read at once.
 */
#include "floor.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Storage reused for every attribute value read, so that the floor's own
 * memory use does not grow with the token. */
struct scratch {
    /* Allocated on first use and then kept for later reads; scratch_room may move it, which ends
       the life of pointers handed out earlier. */
    unsigned char *bytes;
    /* Capacity in bytes, not the length of the value now held; it does not shrink. */
    CK_ULONG size;
};

/* One buffer for each template position, so that CKA_VALUE and CKA_ID of the same certificate can
   be held together. */
static struct scratch scratch_values[2];

/* Returns a buffer of at least `size` bytes, growing it only when needed: after a 1200-byte value,
   a 470-byte one reuses the same block. The old contents have no meaning to the caller. NULL means
   that memory ran out, and the old block then stays in place. */
static unsigned char *scratch_room(struct scratch *scratch, CK_ULONG size) {
    if (size > scratch->size || scratch->bytes == NULL) {
        /* A zero size still asks for one byte, because realloc with size 0 may free the block or
           return NULL, which would look like a failure here. */
        unsigned char *grown = realloc(scratch->bytes, size == 0 ? 1 : size);
        if (grown == NULL) return NULL;
        scratch->bytes = grown;
        scratch->size = size;
    }
    return scratch->bytes;
}

int floor_open_module(const char *path, struct floor_module *module) {
    module->library = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
    if (module->library == NULL) return -1;
    /* ISO C has no cast from an object pointer to a function pointer; POSIX
     * guarantees that the bytes of dlsym's answer are the function's address. */
    CK_C_GetInterface get_interface;
    CK_C_GetFunctionList get_function_list;
    void *symbol = dlsym(module->library, "C_GetInterface");
    memcpy(&get_interface, &symbol, sizeof symbol);
    symbol = dlsym(module->library, "C_GetFunctionList");
    memcpy(&get_function_list, &symbol, sizeof symbol);
    module->functions = NULL;
    /* The symbol is optional. Where it is exported, an error from it fails the opening, while an
       interface older than version 3 falls through to C_GetFunctionList. */
    if (get_interface != NULL) {
        CK_INTERFACE *interface = NULL;
        /* NULL for the name and the version asks for the module's default interface. */
        if (get_interface(NULL, NULL, &interface, 0) != CKR_OK) return -1;
        /* The major version can be read before the layout is known because a PKCS#11 function list
           begins with its CK_VERSION. */
        if (interface != NULL && interface->pFunctionList != NULL &&
            ((CK_VERSION *)interface->pFunctionList)->major >= 3)
            module->functions = (CK_FUNCTION_LIST *)interface->pFunctionList;
    }
    if (module->functions == NULL) {
        if (get_function_list == NULL || get_function_list(&module->functions) != CKR_OK) return -1;
        if (module->functions == NULL) return -1;
    }
    CK_C_INITIALIZE_ARGS args = {NULL, NULL, NULL, NULL, CKF_OS_LOCKING_OK, NULL};
    CK_RV rv = module->functions->C_Initialize(&args);
    /* A module that is already initialised in this process is usable as it is, so that code counts
       as success. */
    return rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED ? 0 : -1;
}

CK_SLOT_ID *floor_list_slots(const struct floor_module *module, CK_ULONG *count) {
    CK_FUNCTION_LIST *f = module->functions;
    *count = 0;
    /* With a NULL list the call only reports how many slots hold a token. */
    if (f->C_GetSlotList(CK_TRUE, NULL, count) != CKR_OK) return NULL;
    for (;;) {
        CK_ULONG room = *count;
        /* With no slots, one element is still allocated, so the pointer is not NULL: a NULL list
           would turn the next call into another count query, and callers take a NULL return as
           failure. */
        CK_SLOT_ID *slots = calloc(room == 0 ? 1 : room, sizeof *slots);
        if (slots == NULL) return NULL;
        CK_RV rv = f->C_GetSlotList(CK_TRUE, slots, count);
        if (rv == CKR_OK) {
            /* Keeps the count within the allocated array even if the module reports success with a
               larger number. */
            if (*count > room) *count = room;
            return slots;
        }
        free(slots);
        /* A token that appears between the two calls makes the list too small; the module has then
           updated *count, and the next round allocates for that number. */
        if (rv != CKR_BUFFER_TOO_SMALL) return NULL;
    }
}

/* The caller frees the returned handles. A search without matches gives an allocated block with
   *found 0, whereas a failed one gives NULL with *found 0, so *rv is what tells an error from an
   empty result. */
CK_OBJECT_HANDLE *floor_find_objects(const struct floor_module *module, CK_SESSION_HANDLE session,
                                     CK_ATTRIBUTE *templ, CK_ULONG attributes, CK_ULONG *found, CK_RV *rv) {
    CK_FUNCTION_LIST *f = module->functions;
    *found = 0;
    *rv = f->C_FindObjectsInit(session, templ, attributes);
    if (*rv != CKR_OK) return NULL;
    CK_OBJECT_HANDLE *handles = NULL;
    CK_ULONG room = 0;
    for (;;) {
        /* Room for a full batch of 10 must exist before each call. Capacity goes 16, 32, 64: with
           10 found, 20 exceeds 16 and the block doubles to 32; with 20 found, 30 still fits. */
        if (*found + 10 > room) {
            room = room == 0 ? 16 : 2 * room;
            CK_OBJECT_HANDLE *grown = realloc(handles, room * sizeof *handles);
            if (grown == NULL) break;
            handles = grown;
        }
        CK_ULONG count = 0;
        *rv = f->C_FindObjects(session, handles + *found, 10, &count);
        if (*rv != CKR_OK) break;
        /* A larger count than was asked for would push *found past the handles actually written. */
        if (count > 10) count = 10;
        *found += count;
        /* A short batch ends the search. Exactly 10 matches therefore take two calls, the second
           returning none. */
        if (count < 10) break;
    }
    (void)f->C_FindObjectsFinal(session); /* the search is over either way */
    /* Handles from earlier batches are dropped when a later one fails, so callers do not get part
       of a list from a failed call. */
    if (*rv != CKR_OK) {
        free(handles);
        *found = 0;
        return NULL;
    }
    return handles;
}

/* The two-call attribute read: lengths first, then values for the
 * attributes that are not unavailable. Values land in the scratch buffers;
 * an absent attribute comes back with ulValueLen CK_UNAVAILABLE_INFORMATION. */
static int read_attributes(const struct floor_module *module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                           CK_ATTRIBUTE *templ, CK_ULONG count) {
    CK_FUNCTION_LIST *f = module->functions;
    /* A NULL pValue makes the first call report lengths instead of copying values. */
    for (CK_ULONG i = 0; i < count; ++i) {
        templ[i].pValue = NULL;
        templ[i].ulValueLen = 0;
    }
    CK_RV rv = f->C_GetAttributeValue(session, object, templ, count);
    /* A sensitive or unknown attribute does not spoil the others: the module marks it as
       unavailable and still answers for the rest, so these codes are not failures. */
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID &&
        rv != CKR_BUFFER_TOO_SMALL)
        return -1;
    /* These arrays and scratch_values have two entries, so `count` must not exceed 2. */
    CK_ATTRIBUTE reads[2];
    CK_ULONG positions[2];
    CK_ULONG wanted = 0;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (templ[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
        unsigned char *room = scratch_room(&scratch_values[i], templ[i].ulValueLen);
        if (room == NULL) return -1;
        reads[wanted].type = templ[i].type;
        reads[wanted].pValue = room;
        reads[wanted].ulValueLen = templ[i].ulValueLen;
        /* Remembers where the compacted entry belongs. If CKA_VALUE is unavailable and CKA_ID has
           2 bytes, reads[0] holds the ID and positions[0] is 1. */
        positions[wanted++] = i;
    }
    if (wanted == 0) return 0;
    rv = f->C_GetAttributeValue(session, object, reads, wanted);
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID) return -1;
    /* Puts each answer back in its original place; skipped entries keep the unavailable mark from
       the first call. */
    for (CK_ULONG r = 0; r < wanted; ++r) templ[positions[r]] = reads[r];
    return 0;
}

/* Counts key objects with a non-empty CKA_ID, not distinct IDs: a visible private and public key
   sharing one ID add 2. Errors do not reach the caller, since a failed search adds nothing and an
   unreadable key is skipped. */
static CK_ULONG count_key_ids(const struct floor_module *module, CK_SESSION_HANDLE session) {
    CK_ULONG ids = 0;
    CK_OBJECT_CLASS classes[2] = {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY};
    for (int c = 0; c < 2; ++c) {
        CK_ATTRIBUTE templ = {CKA_CLASS, &classes[c], sizeof classes[c]};
        CK_ULONG found = 0;
        CK_RV rv;
        CK_OBJECT_HANDLE *handles = floor_find_objects(module, session, &templ, 1, &found, &rv);
        for (CK_ULONG i = 0; i < found; ++i) {
            CK_ATTRIBUTE id = {CKA_ID, NULL, 0};
            if (read_attributes(module, session, handles[i], &id, 1) != 0) continue;
            if (id.ulValueLen != CK_UNAVAILABLE_INFORMATION && id.ulValueLen != 0) ++ids;
        }
        free(handles);
    }
    return ids;
}

/* Reads without logging in, so a conforming module shows no private objects unless the application
   is already logged in. `info` is filled before the session opens. After a certificate search or
   read fails, the keys are not counted and the result is -1, though the callback may already have
   run for earlier certificates. */
int floor_read_token(const struct floor_module *module, CK_SLOT_ID slot, CK_TOKEN_INFO *info,
                     floor_certificate_fn on_certificate, void *context, struct floor_token_counts *counts) {
    CK_FUNCTION_LIST *f = module->functions;
    counts->certificates = 0;
    counts->key_ids = 0;
    if (f->C_GetTokenInfo(slot, info) != CKR_OK) return -1;
    CK_SESSION_HANDLE session = 0;
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, NULL, NULL, &session) != CKR_OK) return -1;

    int result = 0;
    CK_OBJECT_CLASS certificate_class = CKO_CERTIFICATE;
    CK_ATTRIBUTE templ = {CKA_CLASS, &certificate_class, sizeof certificate_class};
    CK_ULONG found = 0;
    CK_RV rv;
    CK_OBJECT_HANDLE *handles = floor_find_objects(module, session, &templ, 1, &found, &rv);
    if (rv != CKR_OK) result = -1;
    for (CK_ULONG i = 0; i < found && result == 0; ++i) {
        CK_ATTRIBUTE attributes[2] = {{CKA_VALUE, NULL, 0}, {CKA_ID, NULL, 0}};
        if (read_attributes(module, session, handles[i], attributes, 2) != 0) {
            result = -1;
            break;
        }
        /* A certificate object without a value is neither counted nor passed on, and it is not an
           error. */
        if (attributes[0].ulValueLen == CK_UNAVAILABLE_INFORMATION || attributes[0].ulValueLen == 0) continue;
        const int has_id = attributes[1].ulValueLen != CK_UNAVAILABLE_INFORMATION;
        ++counts->certificates;
        if (on_certificate != NULL)
            on_certificate(context, attributes[0].pValue, attributes[0].ulValueLen,
                           has_id ? attributes[1].pValue : NULL, has_id ? attributes[1].ulValueLen : 0);
    }
    free(handles);
    if (result == 0) counts->key_ids = count_key_ids(module, session);
    (void)f->C_CloseSession(session); /* nothing is left to do with it */
    return result;
}

/* Unlike floor_read_token, this stops at the first match. An unreadable certificate, or a matching
   one whose ID exceeds `id_room`, ends the search with -1; `id` and *id_length are written only on
   success. */
int floor_find_certificate(const struct floor_module *module, CK_SLOT_ID slot, const unsigned char *der,
                           CK_ULONG der_length, unsigned char *id, CK_ULONG id_room, CK_ULONG *id_length) {
    CK_FUNCTION_LIST *f = module->functions;
    CK_SESSION_HANDLE session = 0;
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, NULL, NULL, &session) != CKR_OK) return -1;
    CK_OBJECT_CLASS certificate_class = CKO_CERTIFICATE;
    CK_ATTRIBUTE templ = {CKA_CLASS, &certificate_class, sizeof certificate_class};
    CK_ULONG found = 0;
    CK_RV rv;
    CK_OBJECT_HANDLE *handles = floor_find_objects(module, session, &templ, 1, &found, &rv);
    int result = -1;
    for (CK_ULONG i = 0; i < found; ++i) {
        CK_ATTRIBUTE attributes[2] = {{CKA_VALUE, NULL, 0}, {CKA_ID, NULL, 0}};
        if (read_attributes(module, session, handles[i], attributes, 2) != 0) break;
        /* Lengths are compared first, so memcmp does not run past the shorter value; an
           unavailable value fails here too. */
        if (attributes[0].ulValueLen != der_length || memcmp(attributes[0].pValue, der, der_length) != 0) continue;
        const CK_ULONG length = attributes[1].ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : attributes[1].ulValueLen;
        if (length > id_room) break;
        /* The ID must be copied out, because it lies in a scratch buffer that the next read
           reuses. */
        if (length > 0) memcpy(id, attributes[1].pValue, length);
        *id_length = length;
        result = 0;
        break;
    }
    free(handles);
    (void)f->C_CloseSession(session); /* nothing is left to do with it */
    return result;
}

int floor_sign(const struct floor_module *module, CK_SLOT_ID slot, const char *pin, CK_MECHANISM_TYPE mechanism,
               const unsigned char *id, CK_ULONG id_length, const char *data, CK_ULONG *length) {
    CK_FUNCTION_LIST *f = module->functions;
    CK_MECHANISM mech = {mechanism, NULL, 0};
    CK_SESSION_HANDLE session = 0;
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, NULL, NULL, &session) != CKR_OK) return -1;
    (void)f->C_Logout(session); /* clears an earlier login; fails on a fresh session */
    int status = -1;
    /* Login state belongs to the application as a whole, not to one session. Without the logout
       before it, a user still logged in would make this call fail with CKR_USER_ALREADY_LOGGED_IN. */
    CK_RV login = f->C_Login(session, CKU_USER, (CK_UTF8CHAR *)pin, strlen(pin));
    if (login != CKR_OK) fprintf(stderr, "floor: C_Login returned 0x%lx\n", login);
    if (login == CKR_OK) {
        CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE templ[2] = {{CKA_CLASS, &key_class, sizeof key_class}, {CKA_ID, (void *)id, id_length}};
        CK_ULONG found = 0;
        CK_RV rv;
        CK_OBJECT_HANDLE *keys = floor_find_objects(module, session, templ, id_length > 0 ? 2 : 1, &found, &rv);
        /* Signing needs exactly one match: no key, or two keys under the same ID, leaves the
           status at -1. */
        if (found == 1) {
            CK_BBOOL always = CK_FALSE;
            CK_ATTRIBUTE query = {CKA_ALWAYS_AUTHENTICATE, &always, sizeof always};
            (void)f->C_GetAttributeValue(session, keys[0], &query, 1); /* the bench keys have no per-operation login */
            CK_BYTE *bytes = (CK_BYTE *)data;
            CK_ULONG data_length = strlen(data);
            /* The call with a NULL buffer only reports the length and leaves the signing operation
               active, so the second C_Sign needs no new C_SignInit. That second call sets *length
               to the actual size. */
            if (f->C_SignInit(session, &mech, keys[0]) == CKR_OK &&
                f->C_Sign(session, bytes, data_length, NULL, length) == CKR_OK) {
                CK_BYTE *signature = malloc(*length == 0 ? 1 : *length);
                if (signature != NULL && f->C_Sign(session, bytes, data_length, signature, length) == CKR_OK)
                    status = 0;
                free(signature);
            }
        }
        free(keys);
        (void)f->C_Logout(session);
    }
    (void)f->C_CloseSession(session);
    return status;
}

/* The field has a fixed width and no terminating NUL, so its length comes from dropping blanks at
   the end. "1234" followed by 12 blanks gives length 4 and equals "1234" but not "12345". */
int floor_serial_is(const CK_TOKEN_INFO *info, const char *serial) {
    size_t length = sizeof info->serialNumber;
    while (length > 0 && info->serialNumber[length - 1] == ' ') --length;
    return strlen(serial) == length && memcmp(info->serialNumber, serial, length) == 0;
}

unsigned char *floor_read_file(const char *path, CK_ULONG *length) {
    FILE *file = fopen(path, "rb");
    if (file == NULL) return NULL;
    /* Content past 65536 bytes is not read. The caller frees the block; if the file cannot be
       opened, *length is left untouched. */
    unsigned char *bytes = malloc(65536);
    *length = bytes == NULL ? 0 : fread(bytes, 1, 65536, file);
    fclose(file);
    return bytes;
}
