// Checks the long-run checksum folds against the byte-at-a-time table fold,
// outside the interpreter, so that the Arm64 build can be run under an
// emulator and every build under the sanitizers:
//
//   g++ -std=c++17 -O2 -I src/decoder tests/native/check_crc8_runs.cpp src/decoder/crc8.cpp
//       -o /tmp/check_crc8_runs && /tmp/check_crc8_runs
//
// Every length 0..1100 at every offset 0..15 from a running checksum of
// every value, then a few long runs; the copying fold must also copy exactly
// the run and write nothing past it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crc8.h"

static uint8_t table_fold(uint8_t crc, const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        crc = crc8_table[crc ^ p[i]];
    }
    return crc;
}

static uint64_t state = 0x9E3779B97F4A7C15ull;

static unsigned char next_byte()
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return (unsigned char)(state >> 24);
}

static int check(const unsigned char *p, size_t n, uint8_t start, unsigned char *dst)
{
    uint8_t want = table_fold(start, p, n);
    uint8_t got = crc8_bytes_long(start, p, n);
    if (got != want) {
        printf("crc8_bytes_long: length %zu offset %zu start %u: %02x, table fold %02x\n", n,
               (size_t)((uintptr_t)p % 16), start, got, want);
        return 1;
    }
    memset(dst, 0xA5, n + 32);
    got = crc8_bytes_copy(start, p, n, dst + 16);
    if (got != want || memcmp(dst + 16, p, n) != 0) {
        printf("crc8_bytes_copy: length %zu: %02x, table fold %02x, copy %s\n", n, got, want,
               memcmp(dst + 16, p, n) ? "differs" : "equal");
        return 1;
    }
    for (size_t i = 0; i < 16; i++) {
        if (dst[i] != 0xA5 || dst[16 + n + i] != 0xA5) {
            printf("crc8_bytes_copy: length %zu wrote outside the run\n", n);
            return 1;
        }
    }
    return 0;
}

int main()
{
    crc8_init_table();
    crc8_init_long_runs();
    const size_t max_short = 1100;
    const size_t sizes[] = {4095, 4096, 4097, 65535, 65536, 65537, 1000003};
    const size_t big = 1000003 + 64;
    unsigned char *buf = (unsigned char *)malloc(big);
    unsigned char *dst = (unsigned char *)malloc(big + 64);
    if (buf == NULL || dst == NULL) {
        return 2;
    }
    for (size_t i = 0; i < big; i++) {
        buf[i] = next_byte();
    }
    int failures = 0;
    for (size_t n = 0; n <= max_short; n++) {
        for (size_t offset = 0; offset < 16; offset++) {
            for (unsigned start = 0; start < 256; start += (n < 80 ? 1 : 51)) {
                failures += check(buf + offset, n, (uint8_t)start, dst);
            }
        }
    }
    for (size_t n : sizes) {
        failures += check(buf + 3, n, 0x5C, dst);
        failures += check(buf, n, 0, dst);
    }
    // Runs that are all zero or all one bits.
    memset(buf, 0, 70000);
    failures += check(buf, 70000, 0, dst) + check(buf, 70000, 0xFF, dst);
    memset(buf, 0xFF, 70000);
    failures += check(buf, 70000, 0, dst) + check(buf + 1, 69999, 0x80, dst);
    free(buf);
    free(dst);
    printf("%s\n", failures ? "FAILED" : "long-run folds agree with the table fold");
    return failures ? 1 : 0;
}
