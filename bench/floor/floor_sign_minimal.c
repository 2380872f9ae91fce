/* floor-sign-minimal MODULE SERIAL CERT_DER rsa|ecdsa PIN DATA: the fewest
 * PKCS#11 calls that answer a `sign` request. C_GetTokenInfo of each slot in
 * turn; only a token with SERIAL is opened, and its certificates are read up
 * to the first whose value is the content of CERT_DER (compared byte for
 * byte: the floor hashes nothing); no key search before the login. Then the
 * bytes of DATA are signed in a session of its own, as floor-sign does.
 * Prints the signature length. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "floor.h"

int main(int argc, char **argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: %s MODULE SERIAL CERT_DER rsa|ecdsa PIN DATA\n", argv[0]);
        return 2;
    }
    CK_ULONG der_length = 0;
    unsigned char *der = floor_read_file(argv[3], &der_length);
    if (der == NULL) return 2;
    const CK_MECHANISM_TYPE mechanism = strcmp(argv[4], "rsa") == 0 ? CKM_RSA_PKCS : CKM_ECDSA;

    struct floor_module module;
    if (floor_open_module(argv[1], &module) != 0) return 1;
    CK_ULONG slot_count = 0;
    CK_SLOT_ID *slots = floor_list_slots(&module, &slot_count);
    if (slots == NULL) return 1;

    unsigned char id[256];
    CK_ULONG id_length = 0;
    CK_SLOT_ID slot = 0;
    int found = 0;
    for (CK_ULONG i = 0; i < slot_count && !found; ++i) {
        CK_TOKEN_INFO info;
        if (module.functions->C_GetTokenInfo(slots[i], &info) != CKR_OK || !floor_serial_is(&info, argv[2])) continue;
        found = floor_find_certificate(&module, slots[i], der, der_length, id, sizeof id, &id_length) == 0;
        slot = slots[i];
    }
    free(slots);
    free(der);
    if (!found) {
        fprintf(stderr, "floor-sign-minimal: no token holds the certificate\n");
        return 1;
    }

    CK_ULONG signature_length = 0;
    if (floor_sign(&module, slot, argv[5], mechanism, id, id_length, argv[6], &signature_length) != 0) return 1;
    printf("signature=%lu\n", signature_length);
    return 0;
}
