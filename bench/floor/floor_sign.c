/* floor-sign MODULE SERIAL CERT_DER rsa|ecdsa PIN DATA: the PKCS#11 calls of
 * a `sign` request whose location reads every token in full, as the listing
 * does. Every slot's token is read until the token with SERIAL holds the
 * certificate whose value is the content of CERT_DER (compared byte for
 * byte: the floor hashes nothing); then the bytes of DATA are signed in a
 * session of its own. Prints the signature length. floor-sign-minimal is
 * the floor of the location that reads only what its answer needs. */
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

int main(int argc, char **argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: %s MODULE SERIAL CERT_DER rsa|ecdsa PIN DATA\n", argv[0]);
        return 2;
    }
    struct wanted_certificate wanted = {0};
    unsigned char *der = floor_read_file(argv[3], &wanted.der_length);
    if (der == NULL) return 2;
    wanted.der = der;
    const CK_MECHANISM_TYPE mechanism = strcmp(argv[4], "rsa") == 0 ? CKM_RSA_PKCS : CKM_ECDSA;

    struct floor_module module;
    if (floor_open_module(argv[1], &module) != 0) return 1;
    CK_ULONG slot_count = 0;
    CK_SLOT_ID *slots = floor_list_slots(&module, &slot_count);
    if (slots == NULL) return 1;

    CK_SLOT_ID slot = 0;
    for (CK_ULONG i = 0; i < slot_count && !wanted.found; ++i) {
        CK_TOKEN_INFO info;
        struct floor_token_counts counts;
        if (floor_read_token(&module, slots[i], &info, match_certificate, &wanted, &counts) != 0) continue;
        if (!floor_serial_is(&info, argv[2])) wanted.found = 0; /* the certificate on another token does not count */
        slot = slots[i];
    }
    free(slots);
    if (!wanted.found) {
        fprintf(stderr, "floor-sign: no token holds the certificate\n");
        return 1;
    }

    CK_ULONG signature_length = 0;
    const int status = floor_sign(&module, slot, argv[5], mechanism, wanted.id, wanted.id_length, argv[6],
                                  &signature_length);
    free(der);
    if (status != 0) return 1;
    printf("signature=%lu\n", signature_length);
    return 0;
}
