// Loads, scans and hashes a word at a time, shared by the primitive readers,
// the text readers, the memo and the cell store.
//
// Contract: standard headers only, every function inline and free of side
// effects. A number in the input is assembled little-endian byte by byte by
// load_little_endian32/64, whatever the host's byte order and alignment rules;
// load32/load64 give a word in the host's order, for tests where the order of
// the bytes in it does not matter (OR-ing, comparing). No function reads a
// byte outside the run it is given.
#ifndef NATIVE_CORVANE_WORDS_H
#define NATIVE_CORVANE_WORDS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

__attribute__((always_inline)) static inline uint32_t load_little_endian32(const unsigned char *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

__attribute__((always_inline)) static inline uint64_t load_little_endian64(const unsigned char *p)
{
    return (uint64_t)p[0] | ((uint64_t)p[1] << 8) | ((uint64_t)p[2] << 16) | ((uint64_t)p[3] << 24)
        | ((uint64_t)p[4] << 32) | ((uint64_t)p[5] << 40) | ((uint64_t)p[6] << 48) | ((uint64_t)p[7] << 56);
}

// memcpy is a plain load where the CPU allows an unaligned one.
static inline uint64_t load64(const char *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

static inline uint32_t load32(const char *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

static const uint64_t LOW_BITS = 0x0101010101010101u;
static const uint64_t HIGH_BITS = 0x8080808080808080u;

// The n bytes at p, 8 <= n, OR-ed together eight at a time, the last word
// overlapping the one before it.
__attribute__((always_inline)) static inline uint64_t or_of_words(const char *p, size_t n)
{
    uint64_t all = load64(p + n - 8);
    for (size_t i = 0; i + 8 < n; i += 8) {
        all |= load64(p + i);
    }
    return all;
}

// True when none of the n bytes at p has its top bit set.
__attribute__((always_inline)) static inline bool ascii_run(const char *p, size_t n)
{
    if (n >= 8) {
        return (or_of_words(p, n) & HIGH_BITS) == 0;
    }
    if (n >= 4) {
        return ((load32(p) | load32(p + n - 4)) & 0x80808080u) == 0;
    }
    unsigned char high = 0;
    for (size_t i = 0; i < n; i++) {
        high |= (unsigned char)p[i];
    }
    return high < 0x80;
}

// Where the first zero byte of the word is (0 to 7, in the order of the
// bytes in memory), or 8: the top bit of each zero byte's lane, found in a
// word whose lowest byte is the first; a lane above a zero may be marked
// too, never one below it.
static inline size_t first_zero_in_word(uint64_t little_endian_word)
{
    uint64_t zeros = (little_endian_word - LOW_BITS) & ~little_endian_word & HIGH_BITS;
    return zeros == 0 ? 8 : (size_t)__builtin_ctzll(zeros) / 8;
}

// Copies the n bytes at p to dst, a word at a time, the last word
// overlapping the one before it; writes no byte of dst beyond the n.
__attribute__((always_inline)) static inline void copy_words(char *dst, const char *p, size_t n)
{
    if (n >= 8) {
        if (n > 16) {
            for (size_t i = 0; i + 8 < n - 8; i += 8) {
                memcpy(dst + 8 + i, p + 8 + i, 8);
            }
        }
        memcpy(dst, p, 8);
        memcpy(dst + n - 8, p + n - 8, 8);
    }
    else if (n >= 4) {
        memcpy(dst, p, 4);
        memcpy(dst + n - 4, p + n - 4, 4);
    }
    else if (n > 0) {
        // One to three bytes: the first, the middle and the last.
        dst[0] = p[0];
        dst[n / 2] = p[n / 2];
        dst[n - 1] = p[n - 1];
    }
}

// The bytes of the little-endian word w below byte `at` (0 to 8), the rest
// cleared.
static inline uint64_t bytes_below(uint64_t w, size_t at)
{
    return at >= 8 ? w : w & ((1ull << (8 * at)) - 1);
}

// Where the first zero byte of the 4-byte little-endian word is (0 to 3),
// or 4, as first_zero_in_word finds it.
static inline size_t first_zero_in_word32(uint32_t w)
{
    uint32_t zeros = (w - 0x01010101u) & ~w & 0x80808080u;
    return zeros == 0 ? 4 : (size_t)__builtin_ctz(zeros) / 8;
}

// Whether the n bytes at p (2 to 16) are all ASCII and none is zero, from
// two words that overlap where n is not their size, or of two or three
// bytes from each of them.
__attribute__((always_inline)) static inline bool ascii_without_zero(const char *p, size_t n)
{
    if (n >= 8) {
        uint64_t first = load64(p);
        uint64_t last = load64(p + n - 8);
        return ((((first - LOW_BITS) & ~first) | ((last - LOW_BITS) & ~last) | first | last) & HIGH_BITS) == 0;
    }
    if (n >= 4) {
        uint32_t first = load32(p);
        uint32_t last = load32(p + n - 4);
        return ((((first - 0x01010101u) & ~first) | ((last - 0x01010101u) & ~last) | first | last) & 0x80808080u) ==
               0;
    }
    unsigned char first = (unsigned char)p[0], middle = (unsigned char)p[n / 2], last = (unsigned char)p[n - 1];
    return first != 0 && middle != 0 && last != 0 && (first | middle | last) < 0x80;
}

// In one pass over the n bytes at p: the offset of their first zero byte
// (n when there is none), and whether every byte before it is ASCII. A run
// of 4 bytes or more is read as words, the last one overlapping the one
// before it: those shared bytes hold no zero, and count once more for
// ASCII, to no effect.
static inline size_t zero_byte_offset_ascii(const char *p, size_t n, bool *ascii)
{
    const unsigned char *u = (const unsigned char *)p;
    if (n < 4) {
        unsigned char high = 0;
        size_t i = 0;
        while (i < n && u[i] != 0) {
            high |= u[i];
            i++;
        }
        *ascii = high < 0x80;
        return i;
    }
    if (n < 8) {
        uint32_t w = load_little_endian32(u);
        size_t at = first_zero_in_word32(w);
        if (at < 4) {
            *ascii = (bytes_below(w, at) & 0x80808080u) == 0;
            return at;
        }
        uint32_t last = load_little_endian32(u + n - 4);
        at = first_zero_in_word32(last);
        *ascii = ((w | bytes_below(last, at)) & 0x80808080u) == 0;
        return at < 4 ? n - 4 + at : n;
    }
    uint64_t high = 0;
    for (size_t i = 0; i + 8 < n; i += 8) {
        uint64_t w = load_little_endian64(u + i);
        size_t at = first_zero_in_word(w);
        if (at < 8) {
            *ascii = ((high | bytes_below(w, at)) & HIGH_BITS) == 0;
            return i + at;
        }
        high |= w;
    }
    uint64_t w = load_little_endian64(u + n - 8);
    size_t at = first_zero_in_word(w);
    *ascii = ((high | bytes_below(w, at)) & HIGH_BITS) == 0;
    return at < 8 ? n - 8 + at : n;
}

// The hash of two words and a count, the same on every host: the memo's
// key of a text (the cell store picks a run's slot more cheaply, in
// cell_run_slot). Every bit of both words reaches the top bits, which pick
// the slot: each multiplication carries a bit only upwards, so each is
// preceded by a shift that brings the high bits down.
__attribute__((always_inline)) static inline uint32_t hash_words(uint64_t head, uint64_t tail, uint64_t n)
{
    uint64_t h = head + n * 0x9E3779B97F4A7C15u;
    h = (h ^ (h >> 32)) * 0xBF58476D1CE4E5B9u;
    h ^= tail;
    h = (h ^ (h >> 29)) * 0x94D049BB133111EBu;
    return (uint32_t)(h >> 32);
}

#endif
