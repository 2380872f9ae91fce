/*
 * A stand-in for the helper that leaves a copy of the PIN where PROBE_MODE
 * says (or none, for "clean") and then writes to standard output, so that
 * the tests of the PIN scanner can show that each kind of copy is found.
 * The PIN comes masked in P11_PIN_SCAN_MASKED, as the scanner reads it.
 */

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static unsigned char static_copy[4096];

static void keep(const void *p) { __asm__ __volatile__("" : : "r"(p) : "memory"); }

static void wipe(void *p, size_t n) {
    memset(p, 0, n);
    keep(p);
}

static int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

/* A stack frame that holds the PIN and is left without wiping it. */
__attribute__((noinline)) static void leave_on_stack(const unsigned char *pin, size_t n) {
    unsigned char frame[4096];
    memcpy(frame, pin, n);
    keep(frame);
}

int main(void) {
    const char *mode = getenv("PROBE_MODE");
    const char *masked = getenv("P11_PIN_SCAN_MASKED");
    if (mode == NULL || masked == NULL) return 2;
    const size_t n = strlen(masked) / 2;
    if (n == 0 || n > sizeof static_copy) return 2;
    unsigned char *pin = malloc(n);
    if (pin == NULL) return 2;
    for (size_t i = 0; i < n; ++i)
        pin[i] = (unsigned char)((hex_value(masked[2 * i]) << 4 | hex_value(masked[2 * i + 1])) ^ 0x5A);

    if (strcmp(mode, "freed") == 0) {
        free(pin); /* released unwiped */
    } else if (strcmp(mode, "realloc") == 0) {
        unsigned char *moved = realloc(pin, 4 * n + 64); /* the old block goes back unwiped */
        if (moved == NULL) return 2;
        wipe(moved, n);
        free(moved);
    } else if (strcmp(mode, "heap") == 0) {
        keep(pin); /* still allocated when the response is written */
    } else {
        if (strcmp(mode, "stack") == 0) leave_on_stack(pin, n);
        if (strcmp(mode, "static") == 0) {
            memcpy(static_copy, pin, n);
            keep(static_copy);
        }
        wipe(pin, n);
        free(pin);
    }
    return write(1, "done\n", 5) == 5 ? 0 : 1;
}
