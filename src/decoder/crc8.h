// CRC-8/SMBUS, the checksum of cells and rows: polynomial 0x07, initial
// value 0, no reflection, no final XOR.
//
// Contract: standard headers and the compiler's own vector headers only, so
// that the folds build and run without an interpreter (the native checker
// does). crc8_init_table and then crc8_init_long_runs run once, before any
// fold; afterwards the tables are only read. Numbers fold their bytes as they
// stand in the buffer, least significant first.
#ifndef NATIVE_CORVANE_CRC8_H
#define NATIVE_CORVANE_CRC8_H

#include <cstddef>
#include <cstdint>

// Carry-less multiplication: CRC8_CLMUL is 1 where the CPU may have it, for
// 8-byte words here and for long runs in crc8.cpp. On x86-64 the CPU is
// asked at run time (crc8_use_clmul); an Arm64 build that targets PMULL has
// it. Every other build, and one with NATIVE_CORVANE_PORTABLE_CRC, folds
// with the sliced tables only.
#if defined(NATIVE_CORVANE_PORTABLE_CRC)
#define CRC8_CLMUL 0
#elif defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CRC8_CLMUL 1
#include <emmintrin.h>
#elif defined(__aarch64__) && (defined(__ARM_FEATURE_AES) || defined(__ARM_FEATURE_CRYPTO))
#define CRC8_CLMUL 1
#include <arm_neon.h>
#else
#define CRC8_CLMUL 0
#endif

extern uint8_t crc8_table[256];
extern int32_t crc8_table_initialized;

// Fills crc8_table once per process; later calls leave it untouched.
void crc8_init_table();

// crc8_slice[k][b] is the checksum of the byte b followed by k zero bytes,
// starting from 0 (crc8_slice[0] is crc8_table). The CRC is linear, so a
// fixed run of bytes b0..b(m-1) folds from c as
//   crc8_slice[m-1][c ^ b0] ^ crc8_slice[m-2][b1] ^ ... ^ crc8_slice[0][b(m-1)],
// m lookups that do not wait on one another, in place of a chain of m.
// Built by crc8_init_long_runs.
extern uint8_t crc8_slice[16][256];

__attribute__((always_inline)) static inline uint8_t crc8_byte(uint8_t crc, uint8_t b)
{
    return crc8_table[crc ^ b];
}

#if CRC8_CLMUL
// An 8-byte word w, most significant byte first, folds from 0 to
// w * x^8 mod P (P = x^8 + x^2 + x + 1, bits read most significant first).
// Barrett reduction gives it with one multiplication: the quotient's low 8
// bits are those of w ^ (w * crc8_barrett) / x^64, where crc8_barrett is
// x^72 / P less its top term x^64, and the remainder's bits are then the low
// 8 of quotient * P, which crc8_barrett_tail holds for each low byte.
extern int crc8_use_clmul;
extern uint64_t crc8_barrett;
extern uint8_t crc8_barrett_tail[256];

__attribute__((always_inline)) static inline bool crc8_word_clmul_ready()
{
#if defined(__x86_64__)
    return crc8_use_clmul != 0;
#else
    return true;
#endif
}

__attribute__((always_inline)) static inline uint8_t crc8_word_clmul(uint64_t w)
{
#if defined(__x86_64__)
    // The instruction alone, so that no caller needs the CPU target: the
    // caller asks crc8_word_clmul_ready first.
    __m128i x = _mm_cvtsi64_si128((long long)w);
    __asm__("pclmulqdq $0x00, %1, %0" : "+x"(x) : "x"(_mm_cvtsi64_si128((long long)crc8_barrett)));
    unsigned top = (unsigned)_mm_extract_epi16(x, 4);
#else
    poly128_t product = vmull_p64((poly64_t)w, (poly64_t)crc8_barrett);
    unsigned top = (unsigned)vgetq_lane_u64(vreinterpretq_u64_p128(product), 1);
#endif
    return crc8_barrett_tail[(uint8_t)(top ^ w)];
}
#endif

// A number's bytes are taken from its value, least significant first, so the
// result does not depend on the host's byte order.
__attribute__((always_inline)) static inline uint8_t crc8_int32(uint8_t crc, uint32_t v)
{
    v ^= crc;
    return (uint8_t)(crc8_slice[3][v & 0xFF] ^ crc8_slice[2][(v >> 8) & 0xFF] ^ crc8_slice[1][(v >> 16) & 0xFF]
                     ^ crc8_slice[0][v >> 24]);
}

__attribute__((always_inline)) static inline uint8_t crc8_int64(uint8_t crc, uint64_t v)
{
#if CRC8_CLMUL
    if (crc8_word_clmul_ready()) {
        return crc8_word_clmul(__builtin_bswap64(v) ^ ((uint64_t)crc << 56));
    }
#endif
    uint32_t lo = (uint32_t)v ^ crc;
    uint32_t hi = (uint32_t)(v >> 32);
    return (uint8_t)(crc8_slice[7][lo & 0xFF] ^ crc8_slice[6][(lo >> 8) & 0xFF] ^ crc8_slice[5][(lo >> 16) & 0xFF]
                     ^ crc8_slice[4][lo >> 24] ^ crc8_slice[3][hi & 0xFF] ^ crc8_slice[2][(hi >> 8) & 0xFF]
                     ^ crc8_slice[1][(hi >> 16) & 0xFF] ^ crc8_slice[0][hi >> 24]);
}

// Runs of at least this many bytes are folded by crc8_bytes_long, which gives
// the same checksum as the table fold but does not wait on one lookup per
// byte: carry-less multiplication where the CPU has it, otherwise sixteen
// tables sliced from crc8_table.
static const size_t CRC8_LONG_RUN = 16;

// Builds the tables and constants of the long-run fold from crc8_table and
// picks the method this CPU supports; called once, after crc8_init_table.
void crc8_init_long_runs();
uint8_t crc8_bytes_long(uint8_t crc, const unsigned char *p, size_t n);
// Folds the n bytes at p as crc8_bytes does and copies them to dst.
uint8_t crc8_bytes_copy(uint8_t crc, const unsigned char *p, size_t n, unsigned char *dst);

// The 8 and 4 bytes at p, each looked up in its own slice (or the 8 as one
// word, where the CPU multiplies carry-less).
__attribute__((always_inline)) static inline uint8_t crc8_run8(uint8_t crc, const unsigned char *p)
{
#if CRC8_CLMUL
    if (crc8_word_clmul_ready()) {
        uint64_t w = ((uint64_t)p[0] << 56) | ((uint64_t)p[1] << 48) | ((uint64_t)p[2] << 40) | ((uint64_t)p[3] << 32)
            | ((uint64_t)p[4] << 24) | ((uint64_t)p[5] << 16) | ((uint64_t)p[6] << 8) | (uint64_t)p[7];
        return crc8_word_clmul(w ^ ((uint64_t)crc << 56));
    }
#endif
    return (uint8_t)(crc8_slice[7][crc ^ p[0]] ^ crc8_slice[6][p[1]] ^ crc8_slice[5][p[2]] ^ crc8_slice[4][p[3]]
                     ^ crc8_slice[3][p[4]] ^ crc8_slice[2][p[5]] ^ crc8_slice[1][p[6]] ^ crc8_slice[0][p[7]]);
}

__attribute__((always_inline)) static inline uint8_t crc8_run4(uint8_t crc, const unsigned char *p)
{
    return (uint8_t)(crc8_slice[3][crc ^ p[0]] ^ crc8_slice[2][p[1]] ^ crc8_slice[1][p[2]] ^ crc8_slice[0][p[3]]);
}

__attribute__((always_inline)) static inline uint8_t crc8_bytes_one_by_one(uint8_t crc, const unsigned char *p,
                                                                          size_t n)
{
    for (size_t i = 0; i < n; i++) {
        crc = crc8_table[crc ^ p[i]];
    }
    return crc;
}

// A run of under 4 bytes, as most names are, folds one byte at a time behind
// a single test of its length; a longer short run folds 8 bytes, then 4, then
// the last 0..3 one at a time.
__attribute__((always_inline)) static inline uint8_t crc8_bytes(uint8_t crc, const unsigned char *p, size_t n)
{
    if (n < 4) {
        return crc8_bytes_one_by_one(crc, p, n);
    }
    if (n >= CRC8_LONG_RUN) {
        return crc8_bytes_long(crc, p, n);
    }
    if (n >= 8) {
        crc = crc8_run8(crc, p);
        p += 8;
        n -= 8;
    }
    if (n >= 4) {
        crc = crc8_run4(crc, p);
        p += 4;
        n -= 4;
    }
    return crc8_bytes_one_by_one(crc, p, n);
}

#if CRC8_CLMUL
// The low n bytes of a word (n from 0 to 8), as a mask: one load, where
// shifts took five instructions.
static constexpr uint64_t CRC8_LOW_BYTES[9] = {0, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF, 0xFFFFFFFFFFull,
                                               0xFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFull, ~0ull};
#endif

// Folds the n bytes at p as crc8_bytes does, where the eight bytes that end
// at p + n are all in the buffer (a run inside it that at least 8 - n bytes
// precede, as every name and every value's type code is). Where the CPU
// multiplies carry-less, a run of 3 to 8 bytes is one word: those eight
// bytes, most significant first, with the bytes before the run masked off;
// the fold of leading zero bytes from a zero checksum is zero, so the
// running checksum goes in at the run's first byte. A run of 9 to 15 bytes
// folds its first eight as a word, then the rest so.
//
// `longest`: the runs of up to this many bytes so folded, 15 or 31: a run of
// 16 to 31 bytes folds its first words one by one.
template <size_t longest = CRC8_LONG_RUN - 1>
__attribute__((always_inline)) static inline uint8_t crc8_bytes_behind(uint8_t crc, const unsigned char *p, size_t n)
{
    static_assert(longest == CRC8_LONG_RUN - 1 || longest == 2 * CRC8_LONG_RUN - 1, "one or three words before the last");
#if CRC8_CLMUL
    if (n >= 3 && n <= longest && crc8_word_clmul_ready()) {
        if (n > 8) {
            crc = crc8_run8(crc, p);
            p += 8;
            n -= 8;
        }
        if (longest > CRC8_LONG_RUN) {
            while (n > 8) {
                crc = crc8_run8(crc, p);
                p += 8;
                n -= 8;
            }
        }
        const unsigned char *q = p + n - 8;
        uint64_t w = ((uint64_t)q[0] << 56) | ((uint64_t)q[1] << 48) | ((uint64_t)q[2] << 40) | ((uint64_t)q[3] << 32)
            | ((uint64_t)q[4] << 24) | ((uint64_t)q[5] << 16) | ((uint64_t)q[6] << 8) | (uint64_t)q[7];
        w &= CRC8_LOW_BYTES[n];
        return crc8_word_clmul(w ^ ((uint64_t)crc << (8 * (n - 1))));
    }
#endif
    return crc8_bytes(crc, p, n);
}

#endif
