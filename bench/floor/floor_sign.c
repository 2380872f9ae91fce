/* floor-sign MODULE SERIAL CERT_DER rsa|ecdsa PIN DATA: the PKCS#11 calls of
 * a `sign` request, and nothing else. The location reads every slot's token
 * in full until the token with SERIAL holds the certificate whose value is
 * the content of CERT_DER (compared byte for byte: the floor hashes nothing),
 * then signs the bytes of DATA in a session of its own. Prints the signature
 * length. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "floor.h"

struct wanted_certificate {
    const unsigned char *der;
    CK_ULONG der_length;
    int found;
    unsigned char id[256];
    CK_ULONG id_length;
};

static void match_certificate(void *context, const unsigned char *value, CK_ULONG value_length,
                              const unsigned char *id, CK_ULONG id_length) {
    struct wanted_certificate *wanted = context;
    if (wanted->found || value_length != wanted->der_length || memcmp(value, wanted->der, value_length) != 0) return;
    if (id_length > sizeof wanted->id) return;
    wanted->found = 1;
    if (id_length > 0) memcpy(wanted->id, id, id_length);
    wanted->id_length = id_length;
}

static int serial_is(const CK_TOKEN_INFO *info, const char *serial) {
    size_t length = sizeof info->serialNumber;
    while (length > 0 && info->serialNumber[length - 1] == ' ') --length;
    return strlen(serial) == length && memcmp(info->serialNumber, serial, length) == 0;
}

static unsigned char *read_file(const char *path, CK_ULONG *length) {
    FILE *file = fopen(path, "rb");
    if (file == NULL) return NULL;
    unsigned char *bytes = malloc(65536);
    *length = bytes == NULL ? 0 : fread(bytes, 1, 65536, file);
    fclose(file);
    return bytes;
}

int main(int argc, char **argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: %s MODULE SERIAL CERT_DER rsa|ecdsa PIN DATA\n", argv[0]);
        return 2;
    }
    struct wanted_certificate wanted = {0};
    unsigned char *der = read_file(argv[3], &wanted.der_length);
    if (der == NULL) return 2;
    wanted.der = der;
    CK_MECHANISM mechanism = {strcmp(argv[4], "rsa") == 0 ? CKM_RSA_PKCS : CKM_ECDSA, NULL, 0};

    struct floor_module module;
    if (floor_open_module(argv[1], &module) != 0) return 1;
    CK_FUNCTION_LIST *f = module.functions;
    CK_ULONG slot_count = 0;
    CK_SLOT_ID *slots = floor_list_slots(&module, &slot_count);
    if (slots == NULL) return 1;

    CK_SLOT_ID slot = 0;
    for (CK_ULONG i = 0; i < slot_count && !wanted.found; ++i) {
        CK_TOKEN_INFO info;
        struct floor_token_counts counts;
        if (floor_read_token(&module, slots[i], &info, match_certificate, &wanted, &counts) != 0) continue;
        if (!serial_is(&info, argv[2])) wanted.found = 0; /* the certificate on another token does not count */
        slot = slots[i];
    }
    free(slots);
    if (!wanted.found) {
        fprintf(stderr, "floor-sign: no token holds the certificate\n");
        return 1;
    }

    CK_SESSION_HANDLE session = 0;
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, NULL, NULL, &session) != CKR_OK) return 1;
    (void)f->C_Logout(session); /* clears an earlier login; fails on a fresh session */
    CK_ULONG signature_length = 0;
    int status = 1;
    CK_RV login = f->C_Login(session, CKU_USER, (CK_UTF8CHAR *)argv[5], strlen(argv[5]));
    if (login != CKR_OK) fprintf(stderr, "floor-sign: C_Login returned 0x%lx\n", login);
    if (login == CKR_OK) {
        CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE templ[2] = {{CKA_CLASS, &key_class, sizeof key_class}, {CKA_ID, wanted.id, wanted.id_length}};
        CK_ULONG found = 0;
        CK_RV rv;
        CK_OBJECT_HANDLE *keys = floor_find_objects(&module, session, templ, wanted.id_length > 0 ? 2 : 1, &found, &rv);
        if (found == 1) {
            CK_BBOOL always = CK_FALSE;
            CK_ATTRIBUTE query = {CKA_ALWAYS_AUTHENTICATE, &always, sizeof always};
            (void)f->C_GetAttributeValue(session, keys[0], &query, 1); /* the bench keys have no per-operation login */
            CK_BYTE *data = (CK_BYTE *)argv[6];
            CK_ULONG data_length = strlen(argv[6]);
            if (f->C_SignInit(session, &mechanism, keys[0]) == CKR_OK &&
                f->C_Sign(session, data, data_length, NULL, &signature_length) == CKR_OK) {
                CK_BYTE *signature = malloc(signature_length == 0 ? 1 : signature_length);
                if (signature != NULL &&
                    f->C_Sign(session, data, data_length, signature, &signature_length) == CKR_OK)
                    status = 0;
                free(signature);
            }
        }
        free(keys);
        (void)f->C_Logout(session);
    }
    (void)f->C_CloseSession(session);
    free(der);
    if (status == 0) printf("signature=%lu\n", signature_length);
    return status;
}
