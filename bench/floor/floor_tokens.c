/* floor-tokens MODULE: the PKCS#11 calls of a `tokens` request, and nothing
 * else. Prints one line of counts so that the benchmark can check that it
 * saw what the helper saw. */
#include <stdio.h>
#include <stdlib.h>

#include "floor.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s MODULE\n", argv[0]);
        return 2;
    }
    struct floor_module module;
    if (floor_open_module(argv[1], &module) != 0) return 1;
    CK_ULONG slot_count = 0;
    CK_SLOT_ID *slots = floor_list_slots(&module, &slot_count);
    if (slots == NULL) return 1;

    CK_ULONG tokens = 0, certificates = 0, key_ids = 0;
    for (CK_ULONG i = 0; i < slot_count; ++i) {
        CK_TOKEN_INFO info;
        struct floor_token_counts counts;
        if (floor_read_token(&module, slots[i], &info, NULL, NULL, &counts) != 0) continue;
        ++tokens;
        certificates += counts.certificates;
        key_ids += counts.key_ids;
    }
    free(slots);
    printf("tokens=%lu certificates=%lu key_ids=%lu\n", tokens, certificates, key_ids);
    return 0;
}
