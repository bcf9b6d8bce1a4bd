#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "decoder.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(NATIVE_CORVANE_PORTABLE_CRC)
#define CRC8_CLMUL_X86 1
#include <immintrin.h>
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
// Slicing: crc8_slice[k][b] is the checksum of the byte b followed by k zero
// bytes, starting from 0. Folding 16 bytes b0..b15 from c is then
//   slice[15][c ^ b0] ^ slice[14][b1] ^ ... ^ slice[0][b15],
// sixteen independent lookups instead of a chain of sixteen.
//
// Carry-less multiplication: the run, read most significant bit first, is a
// polynomial M; its checksum is M * x^8 mod P with P = x^8 + x^2 + x + 1 and
// the running checksum added to the first byte. 128-bit blocks are folded
// forward by multiplying with x^k mod P, which keeps the residue mod P, and
// the last 128-bit residue goes through the slicing tables.

static uint8_t crc8_slice[16][256];
static int crc8_long_runs_initialized;

#if CRC8_CLMUL_X86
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

static uint64_t crc8_k128_hi, crc8_k128_lo, crc8_k512_hi, crc8_k512_lo;
static int crc8_use_clmul;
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
#if CRC8_CLMUL_X86
    crc8_k128_hi = crc8_xpow(128 + 64);
    crc8_k128_lo = crc8_xpow(128);
    crc8_k512_hi = crc8_xpow(512 + 64);
    crc8_k512_lo = crc8_xpow(512);
    __builtin_cpu_init();
    crc8_use_clmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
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

#if CRC8_CLMUL_X86
// Multiplies x (hi * x^64 + lo) by x^k through k = (k_hi = x^(k+64), k_lo = x^k).
__attribute__((target("pclmul,ssse3"))) static inline __m128i crc8_fold128(__m128i x, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

// Needs n >= 16. With dst, also copies the n bytes there.
__attribute__((target("pclmul,ssse3"))) static uint8_t crc8_bytes_clmul(uint8_t crc, const unsigned char *p,
                                                                       size_t n, unsigned char *dst)
{
    // Byte 0 of a block becomes the top byte of the 128-bit polynomial.
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i k128 = _mm_set_epi64x((long long)crc8_k128_hi, (long long)crc8_k128_lo);
    const __m128i first = _mm_set_epi64x((long long)((uint64_t)crc << 56), 0);
    __m128i raw = _mm_loadu_si128((const __m128i *)p);
    if (dst) {
        _mm_storeu_si128((__m128i *)dst, raw);
    }
    __m128i x = _mm_xor_si128(_mm_shuffle_epi8(raw, reverse), first);
    if (n >= 64) {
        const __m128i k512 = _mm_set_epi64x((long long)crc8_k512_hi, (long long)crc8_k512_lo);
        __m128i r1 = _mm_loadu_si128((const __m128i *)(p + 16));
        __m128i r2 = _mm_loadu_si128((const __m128i *)(p + 32));
        __m128i r3 = _mm_loadu_si128((const __m128i *)(p + 48));
        if (dst) {
            _mm_storeu_si128((__m128i *)(dst + 16), r1);
            _mm_storeu_si128((__m128i *)(dst + 32), r2);
            _mm_storeu_si128((__m128i *)(dst + 48), r3);
        }
        __m128i x1 = _mm_shuffle_epi8(r1, reverse);
        __m128i x2 = _mm_shuffle_epi8(r2, reverse);
        __m128i x3 = _mm_shuffle_epi8(r3, reverse);
        p += 64;
        n -= 64;
        if (dst) {
            dst += 64;
        }
        while (n >= 64) {
            __m128i r0 = _mm_loadu_si128((const __m128i *)p);
            r1 = _mm_loadu_si128((const __m128i *)(p + 16));
            r2 = _mm_loadu_si128((const __m128i *)(p + 32));
            r3 = _mm_loadu_si128((const __m128i *)(p + 48));
            if (dst) {
                _mm_storeu_si128((__m128i *)dst, r0);
                _mm_storeu_si128((__m128i *)(dst + 16), r1);
                _mm_storeu_si128((__m128i *)(dst + 32), r2);
                _mm_storeu_si128((__m128i *)(dst + 48), r3);
                dst += 64;
            }
            x = _mm_xor_si128(crc8_fold128(x, k512), _mm_shuffle_epi8(r0, reverse));
            x1 = _mm_xor_si128(crc8_fold128(x1, k512), _mm_shuffle_epi8(r1, reverse));
            x2 = _mm_xor_si128(crc8_fold128(x2, k512), _mm_shuffle_epi8(r2, reverse));
            x3 = _mm_xor_si128(crc8_fold128(x3, k512), _mm_shuffle_epi8(r3, reverse));
            p += 64;
            n -= 64;
        }
        x = _mm_xor_si128(crc8_fold128(x, k128), x1);
        x = _mm_xor_si128(crc8_fold128(x, k128), x2);
        x = _mm_xor_si128(crc8_fold128(x, k128), x3);
    }
    else {
        p += 16;
        n -= 16;
        if (dst) {
            dst += 16;
        }
    }
    while (n >= 16) {
        raw = _mm_loadu_si128((const __m128i *)p);
        if (dst) {
            _mm_storeu_si128((__m128i *)dst, raw);
            dst += 16;
        }
        x = _mm_xor_si128(crc8_fold128(x, k128), _mm_shuffle_epi8(raw, reverse));
        p += 16;
        n -= 16;
    }
    // The residue, back in byte order, is a 16-byte run with the same
    // checksum from 0 as everything folded so far; the tail follows it.
    unsigned char residue[16];
    _mm_storeu_si128((__m128i *)residue, _mm_shuffle_epi8(x, reverse));
    crc = crc8_slice16(0, residue);
    for (size_t i = 0; i < n; i++) {
        crc = crc8_table[crc ^ p[i]];
    }
    if (dst && n) {
        memcpy(dst, p, n);
    }
    return crc;
}
#endif

uint8_t crc8_bytes_long(uint8_t crc, const unsigned char *p, size_t n)
{
#if CRC8_CLMUL_X86
    if (crc8_use_clmul && n >= 16) {
        return crc8_bytes_clmul(crc, p, n, NULL);
    }
#endif
    return crc8_bytes_sliced(crc, p, n);
}

uint8_t crc8_bytes_copy(uint8_t crc, const unsigned char *p, size_t n, unsigned char *dst)
{
#if CRC8_CLMUL_X86
    if (crc8_use_clmul && n >= 16) {
        return crc8_bytes_clmul(crc, p, n, dst);
    }
#endif
    if (n) {
        memcpy(dst, p, n);
    }
    return crc8_bytes(crc, p, n);
}
