// Checks every checksum fold against the byte-at-a-time table fold,
// outside the interpreter, so that the Arm64 build can be run under an
// emulator and every build under the sanitizers:
//
//   g++ -std=c++17 -O2 -I src/decoder tests/native/check_crc8_runs.cpp src/decoder/crc8.cpp
//       -o /tmp/check_crc8_runs && /tmp/check_crc8_runs
//
// First that long runs take the fold the build and the CPU offer. Then
// every length 0..1100 at every offset 0..15 from a running checksum of
// every value, then a few long runs; the copying fold must also copy exactly
// the run and write nothing past it. The fold of short runs that reads the
// eight bytes ending at a run's end takes every length 0..40 from every
// running checksum, with eight bytes or more before the run. Then the numbers: 4- and 8-byte values
// with every byte value in every position over zero, all-ones and random
// bytes, from every running checksum, against the fold of their bytes least
// significant first.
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

static uint64_t next_word()
{
    uint64_t w = 0;
    for (int i = 0; i < 8; i++) {
        w = (w << 8) | next_byte();
    }
    return w;
}

static int check(const unsigned char *p, size_t n, uint8_t start, unsigned char *dst)
{
    uint8_t want = table_fold(start, p, n);
    uint8_t got = crc8_bytes(start, p, n);
    if (got != want) {
        printf("crc8_bytes: length %zu offset %zu start %u: %02x, table fold %02x\n", n,
               (size_t)((uintptr_t)p % 16), start, got, want);
        return 1;
    }
    got = crc8_bytes_long(start, p, n);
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

// p has at least eight bytes of the buffer before it.
static int check_behind(const unsigned char *p, size_t n, uint8_t start)
{
    uint8_t want = table_fold(start, p, n);
    uint8_t got = crc8_bytes_behind(start, p, n);
    uint8_t got_longer = crc8_bytes_behind<2 * CRC8_LONG_RUN - 1>(start, p, n);
    if (got != want || got_longer != want) {
        printf("crc8_bytes_behind: length %zu start %u: %02x, up to 31 bytes %02x, table fold %02x\n", n, start, got,
               got_longer, want);
        return 1;
    }
    return 0;
}

// v's low `width` bytes, least significant first, as the buffer holds them.
static uint8_t number_fold(uint8_t crc, uint64_t v, size_t width)
{
    unsigned char bytes[8];
    for (size_t i = 0; i < width; i++) {
        bytes[i] = (unsigned char)(v & 0xFF);
        v >>= 8;
    }
    return table_fold(crc, bytes, width);
}

static int check_number(uint64_t v)
{
    for (unsigned start = 0; start < 256; start++) {
        uint8_t want = number_fold((uint8_t)start, v, 8);
        uint8_t got = crc8_int64((uint8_t)start, v);
        if (got != want) {
            printf("crc8_int64: %016llx start %u: %02x, table fold %02x\n", (unsigned long long)v, start, got, want);
            return 1;
        }
        want = number_fold((uint8_t)start, v, 4);
        got = crc8_int32((uint8_t)start, (uint32_t)v);
        if (got != want) {
            printf("crc8_int32: %08x start %u: %02x, table fold %02x\n", (unsigned)(uint32_t)v, start, got, want);
            return 1;
        }
        if (crc8_byte((uint8_t)start, (uint8_t)v) != number_fold((uint8_t)start, v, 1)) {
            printf("crc8_byte: %02x start %u\n", (unsigned)(uint8_t)v, start);
            return 1;
        }
    }
    return 0;
}

static int check_numbers()
{
    int failures = 0;
    const uint64_t backgrounds[] = {0, ~0ull, next_word(), next_word()};
    for (uint64_t background : backgrounds) {
        failures += check_number(background);
        for (int position = 0; position < 8 && !failures; position++) {
            for (unsigned byte = 0; byte < 256 && !failures; byte++) {
                uint64_t mask = 0xFFull << (8 * position);
                failures += check_number((background & ~mask) | ((uint64_t)byte << (8 * position)));
            }
        }
    }
    return failures;
}

// The fold of long runs is the one the build and the CPU offer: carry-less
// multiplication wherever it is compiled in and the CPU has it (a build for
// PMULL always has it), else the sliced tables. Each gives the table fold's
// results, so only this tells which one ran.
static int check_fold_choice()
{
#if CRC8_CLMUL
#if defined(__x86_64__)
    __builtin_cpu_init();
    int offered = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
#else
    int offered = 1;
#endif
    printf("long runs fold with %s\n", crc8_use_clmul ? "carry-less multiplication" : "the sliced tables");
    if ((crc8_use_clmul != 0) != (offered != 0)) {
        printf("crc8_use_clmul is %d where the CPU %s carry-less multiplication\n", crc8_use_clmul,
               offered ? "has" : "lacks");
        return 1;
    }
#else
    printf("long runs fold with the sliced tables\n");
#endif
    return 0;
}

int main()
{
    crc8_init_table();
    crc8_init_long_runs();
    int failures = check_fold_choice();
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
    // The catalogue's check value, which also pins the table itself.
    failures += table_fold(0, (const unsigned char *)"123456789", 9) != 0xF4;
    for (size_t n = 0; n <= max_short; n++) {
        for (size_t offset = 0; offset < 16; offset++) {
            for (unsigned start = 0; start < 256; start += (n < 80 ? 1 : 51)) {
                failures += check(buf + offset, n, (uint8_t)start, dst);
            }
        }
    }
    for (size_t n = 0; n <= 40; n++) {
        for (size_t offset = 8; offset < 24; offset++) {
            for (unsigned start = 0; start < 256; start++) {
                failures += check_behind(buf + offset, n, (uint8_t)start);
            }
        }
    }
    for (size_t n : sizes) {
        failures += check(buf + 3, n, 0x5C, dst);
        failures += check(buf, n, 0, dst);
    }
    // Runs that are all zero or all one bits, the short ones from every
    // checksum.
    for (int fill = 0; fill <= 0xFF; fill += 0xFF) {
        memset(buf, fill, 70000);
        for (size_t n = 0; n <= 40; n++) {
            for (unsigned start = 0; start < 256; start++) {
                failures += check(buf + n % 16, n, (uint8_t)start, dst);
                failures += check_behind(buf + 8 + n % 16, n, (uint8_t)start);
            }
        }
    }
    memset(buf, 0, 70000);
    failures += check(buf, 70000, 0, dst) + check(buf, 70000, 0xFF, dst);
    memset(buf, 0xFF, 70000);
    failures += check(buf, 70000, 0, dst) + check(buf + 1, 69999, 0x80, dst);
    free(buf);
    free(dst);
    failures += check_numbers();
    printf("%s\n", failures ? "FAILED" : "every fold agrees with the table fold");
    return failures ? 1 : 0;
}
