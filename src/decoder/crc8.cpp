#include <cstring>

#include "crc8.h"

// Carry-less multiplication, one branch for each CPU that has it (crc8.h
// sets CRC8_CLMUL). A branch defines crc8_vec, CRC8_VEC_TARGET and the vector
// operations below on one 128-bit block (polynomial order: byte 0 of the run
// is the top byte), and crc8_cpu_has_clmul. Every other build folds long
// runs with the sliced tables.
#if CRC8_CLMUL && defined(__x86_64__)
// x86-64: PCLMULQDQ and SSSE3, behind a run-time check of the CPU.
#include <immintrin.h>

typedef __m128i crc8_vec;
#define CRC8_VEC_TARGET __attribute__((target("pclmul,ssse3")))

CRC8_VEC_TARGET static inline crc8_vec crc8_vec_load(const unsigned char *p)
{
    return _mm_loadu_si128((const __m128i *)p);
}

CRC8_VEC_TARGET static inline void crc8_vec_store(unsigned char *p, crc8_vec v)
{
    _mm_storeu_si128((__m128i *)p, v);
}

// Byte order <-> polynomial order: reverses the 16 bytes.
CRC8_VEC_TARGET static inline crc8_vec crc8_vec_reverse(crc8_vec v)
{
    return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

CRC8_VEC_TARGET static inline crc8_vec crc8_vec_xor(crc8_vec a, crc8_vec b)
{
    return _mm_xor_si128(a, b);
}

// The running checksum added to the top byte (byte 0 of the run).
CRC8_VEC_TARGET static inline crc8_vec crc8_vec_add_top(crc8_vec v, uint8_t crc)
{
    return _mm_xor_si128(v, _mm_set_epi64x((long long)((uint64_t)crc << 56), 0));
}

CRC8_VEC_TARGET static inline crc8_vec crc8_vec_constants(uint64_t hi, uint64_t lo)
{
    return _mm_set_epi64x((long long)hi, (long long)lo);
}

// x * x^k mod P, with k = (x^(k+64) mod P, x^k mod P): x_hi * k_hi + x_lo * k_lo.
CRC8_VEC_TARGET static inline crc8_vec crc8_vec_fold(crc8_vec x, crc8_vec k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

// The two 8-byte words of a block in polynomial order: bytes 0..7 and 8..15
// of the run, each most significant byte first.
CRC8_VEC_TARGET static inline uint64_t crc8_vec_high_word(crc8_vec v)
{
    return (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v));
}

CRC8_VEC_TARGET static inline uint64_t crc8_vec_low_word(crc8_vec v)
{
    return (uint64_t)_mm_cvtsi128_si64(v);
}

static bool crc8_cpu_has_clmul()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}

#elif CRC8_CLMUL && defined(__aarch64__)
// Arm64: PMULL, when the target has it (every Apple Silicon build does).

typedef uint8x16_t crc8_vec;
#define CRC8_VEC_TARGET

static inline crc8_vec crc8_vec_load(const unsigned char *p)
{
    return vld1q_u8(p);
}

static inline void crc8_vec_store(unsigned char *p, crc8_vec v)
{
    vst1q_u8(p, v);
}

static inline crc8_vec crc8_vec_reverse(crc8_vec v)
{
    uint8x16_t r = vrev64q_u8(v);
    return vextq_u8(r, r, 8);
}

static inline crc8_vec crc8_vec_xor(crc8_vec a, crc8_vec b)
{
    return veorq_u8(a, b);
}

static inline crc8_vec crc8_vec_add_top(crc8_vec v, uint8_t crc)
{
    return veorq_u8(v, vcombine_u8(vcreate_u8(0), vcreate_u8((uint64_t)crc << 56)));
}

static inline crc8_vec crc8_vec_constants(uint64_t hi, uint64_t lo)
{
    return vreinterpretq_u8_u64(vcombine_u64(vcreate_u64(lo), vcreate_u64(hi)));
}

static inline crc8_vec crc8_vec_fold(crc8_vec x, crc8_vec k)
{
    poly64x2_t xp = vreinterpretq_p64_u8(x);
    poly64x2_t kp = vreinterpretq_p64_u8(k);
    poly128_t hi = vmull_high_p64(xp, kp);
    poly128_t lo = vmull_p64((poly64_t)vgetq_lane_p64(xp, 0), (poly64_t)vgetq_lane_p64(kp, 0));
    return veorq_u8(vreinterpretq_u8_p128(hi), vreinterpretq_u8_p128(lo));
}

static inline uint64_t crc8_vec_high_word(crc8_vec v)
{
    return vgetq_lane_u64(vreinterpretq_u64_u8(v), 1);
}

static inline uint64_t crc8_vec_low_word(crc8_vec v)
{
    return vgetq_lane_u64(vreinterpretq_u64_u8(v), 0);
}

static bool crc8_cpu_has_clmul()
{
    return true;
}
#endif

uint8_t crc8_table[256];
int32_t crc8_table_initialized;

void crc8_init_table()
{
    if (crc8_table_initialized) {
        return;
    }
    for (int i = 0; i < 256; i++) {
        uint8_t crc = (uint8_t)i;
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 0x80) ? (uint8_t)((crc << 1) ^ 0x07) : (uint8_t)(crc << 1);
        }
        crc8_table[i] = crc;
    }
    crc8_table_initialized = 1;
}

// ---- Long runs ---------------------------------------------------------------
// The CRC is linear, so a run can be folded in blocks whose results are
// combined; both methods below give exactly what the byte-at-a-time table
// fold gives.
//
// Slicing: a block of 16 bytes b0..b15 folds from c as
//   crc8_slice[15][c ^ b0] ^ crc8_slice[14][b1] ^ ... ^ crc8_slice[0][b15],
// sixteen independent lookups instead of a chain of sixteen.
//
// Carry-less multiplication: the run, read most significant bit first, is a
// polynomial M; its checksum is M * x^8 mod P with P = x^8 + x^2 + x + 1 and
// the running checksum added to the first byte. 128-bit blocks are folded
// forward by multiplying with x^k mod P, which keeps the residue mod P, and
// the last 128-bit residue folds as two 8-byte words (crc8_word_clmul).

uint8_t crc8_slice[16][256];
static int crc8_long_runs_initialized;

#if CRC8_CLMUL
// x^k mod P, as a polynomial of degree below 8.
static uint64_t crc8_xpow(unsigned k)
{
    unsigned r = 1;
    for (unsigned i = 0; i < k; i++) {
        r <<= 1;
        if (r & 0x100) {
            r ^= 0x107;
        }
    }
    return r;
}

// x^72 / P by long division, less its top term x^64: bringing down the
// term x^i makes the remainder reach x^8 exactly when the quotient has x^i.
static uint64_t crc8_barrett_quotient()
{
    uint64_t q = 0;
    unsigned r = 0;
    for (int i = 72; i >= 0; i--) {
        r = (r << 1) | (i == 72 ? 1u : 0u);
        if (r & 0x100) {
            r ^= 0x107;
            if (i < 64) {
                q |= 1ull << i;
            }
        }
    }
    return q;
}

static uint64_t crc8_k128_hi, crc8_k128_lo, crc8_k512_hi, crc8_k512_lo;
int crc8_use_clmul;
uint64_t crc8_barrett;
uint8_t crc8_barrett_tail[256];
#endif

void crc8_init_long_runs()
{
    if (crc8_long_runs_initialized) {
        return;
    }
    for (int b = 0; b < 256; b++) {
        crc8_slice[0][b] = crc8_table[b];
    }
    for (int k = 1; k < 16; k++) {
        for (int b = 0; b < 256; b++) {
            crc8_slice[k][b] = crc8_table[crc8_slice[k - 1][b]];
        }
    }
#if CRC8_CLMUL
    crc8_k128_hi = crc8_xpow(128 + 64);
    crc8_k128_lo = crc8_xpow(128);
    crc8_k512_hi = crc8_xpow(512 + 64);
    crc8_k512_lo = crc8_xpow(512);
    crc8_barrett = crc8_barrett_quotient();
    for (int b = 0; b < 256; b++) {
        crc8_barrett_tail[b] = (uint8_t)(b ^ (b << 1) ^ (b << 2));
    }
    crc8_use_clmul = crc8_cpu_has_clmul();
#endif
    crc8_long_runs_initialized = 1;
}

// Folds one 16-byte block, starting from crc.
static inline uint8_t crc8_slice16(uint8_t crc, const unsigned char *p)
{
    return (uint8_t)(crc8_slice[15][crc ^ p[0]] ^ crc8_slice[14][p[1]] ^ crc8_slice[13][p[2]]
                     ^ crc8_slice[12][p[3]] ^ crc8_slice[11][p[4]] ^ crc8_slice[10][p[5]] ^ crc8_slice[9][p[6]]
                     ^ crc8_slice[8][p[7]] ^ crc8_slice[7][p[8]] ^ crc8_slice[6][p[9]] ^ crc8_slice[5][p[10]]
                     ^ crc8_slice[4][p[11]] ^ crc8_slice[3][p[12]] ^ crc8_slice[2][p[13]] ^ crc8_slice[1][p[14]]
                     ^ crc8_slice[0][p[15]]);
}

static uint8_t crc8_bytes_sliced(uint8_t crc, const unsigned char *p, size_t n)
{
    while (n >= 16) {
        crc = crc8_slice16(crc, p);
        p += 16;
        n -= 16;
    }
    for (size_t i = 0; i < n; i++) {
        crc = crc8_table[crc ^ p[i]];
    }
    return crc;
}

#if CRC8_CLMUL
// Needs n >= 16. With dst, also copies the n bytes there.
CRC8_VEC_TARGET static uint8_t crc8_bytes_clmul(uint8_t crc, const unsigned char *p, size_t n, unsigned char *dst)
{
    const crc8_vec k128 = crc8_vec_constants(crc8_k128_hi, crc8_k128_lo);
    crc8_vec raw = crc8_vec_load(p);
    if (dst) {
        crc8_vec_store(dst, raw);
    }
    crc8_vec x = crc8_vec_add_top(crc8_vec_reverse(raw), crc);
    if (n >= 64) {
        // Four lanes, each folded forward over the other three: 64 bytes per step.
        const crc8_vec k512 = crc8_vec_constants(crc8_k512_hi, crc8_k512_lo);
        crc8_vec r1 = crc8_vec_load(p + 16);
        crc8_vec r2 = crc8_vec_load(p + 32);
        crc8_vec r3 = crc8_vec_load(p + 48);
        if (dst) {
            crc8_vec_store(dst + 16, r1);
            crc8_vec_store(dst + 32, r2);
            crc8_vec_store(dst + 48, r3);
            dst += 64;
        }
        crc8_vec x1 = crc8_vec_reverse(r1);
        crc8_vec x2 = crc8_vec_reverse(r2);
        crc8_vec x3 = crc8_vec_reverse(r3);
        p += 64;
        n -= 64;
        while (n >= 64) {
            crc8_vec r0 = crc8_vec_load(p);
            r1 = crc8_vec_load(p + 16);
            r2 = crc8_vec_load(p + 32);
            r3 = crc8_vec_load(p + 48);
            if (dst) {
                crc8_vec_store(dst, r0);
                crc8_vec_store(dst + 16, r1);
                crc8_vec_store(dst + 32, r2);
                crc8_vec_store(dst + 48, r3);
                dst += 64;
            }
            x = crc8_vec_xor(crc8_vec_fold(x, k512), crc8_vec_reverse(r0));
            x1 = crc8_vec_xor(crc8_vec_fold(x1, k512), crc8_vec_reverse(r1));
            x2 = crc8_vec_xor(crc8_vec_fold(x2, k512), crc8_vec_reverse(r2));
            x3 = crc8_vec_xor(crc8_vec_fold(x3, k512), crc8_vec_reverse(r3));
            p += 64;
            n -= 64;
        }
        x = crc8_vec_xor(crc8_vec_fold(x, k128), x1);
        x = crc8_vec_xor(crc8_vec_fold(x, k128), x2);
        x = crc8_vec_xor(crc8_vec_fold(x, k128), x3);
    }
    else {
        p += 16;
        n -= 16;
        if (dst) {
            dst += 16;
        }
    }
    while (n >= 16) {
        raw = crc8_vec_load(p);
        if (dst) {
            crc8_vec_store(dst, raw);
            dst += 16;
        }
        x = crc8_vec_xor(crc8_vec_fold(x, k128), crc8_vec_reverse(raw));
        p += 16;
        n -= 16;
    }
    // The residue is a 16-byte run with the same checksum from 0 as
    // everything folded so far, and the tail of under 16 bytes follows it.
    // Its two words fold from 0 side by side: the first word's checksum,
    // carried through the eight zero bytes that stand for the second
    // (crc8_slice[7]), added to the second's.
    crc = (uint8_t)(crc8_slice[7][crc8_word_clmul(crc8_vec_high_word(x))] ^ crc8_word_clmul(crc8_vec_low_word(x)));
    crc = crc8_bytes(crc, p, n);
    if (dst && n) {
        memcpy(dst, p, n);
    }
    return crc;
}
#endif

uint8_t crc8_bytes_long(uint8_t crc, const unsigned char *p, size_t n)
{
#if CRC8_CLMUL
    if (crc8_use_clmul && n >= 16) {
        return crc8_bytes_clmul(crc, p, n, NULL);
    }
#endif
    return crc8_bytes_sliced(crc, p, n);
}

uint8_t crc8_bytes_copy(uint8_t crc, const unsigned char *p, size_t n, unsigned char *dst)
{
#if CRC8_CLMUL
    if (crc8_use_clmul && n >= 16) {
        return crc8_bytes_clmul(crc, p, n, dst);
    }
#endif
    if (n) {
        memcpy(dst, p, n);
    }
    return crc8_bytes(crc, p, n);
}
