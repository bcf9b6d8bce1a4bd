// CRC-8/SMBUS, the checksum of cells and rows: polynomial 0x07, initial
// value 0, no reflection, no final XOR.
//
// Contract: standard headers only, so that the folds build and run without an
// interpreter (the native checker does). crc8_init_table and then
// crc8_init_long_runs run once, before any fold; afterwards the tables are
// only read. Numbers fold their bytes as they stand in the buffer, least
// significant first.
#ifndef NATIVE_CORVANE_CRC8_H
#define NATIVE_CORVANE_CRC8_H

#include <cstddef>
#include <cstdint>

extern uint8_t crc8_table[256];
extern int32_t crc8_table_initialized;

// Fills crc8_table once per process; later calls leave it untouched.
void crc8_init_table();

static inline uint8_t crc8_byte(uint8_t crc, uint8_t b)
{
    return crc8_table[crc ^ b];
}

static inline uint8_t crc8_int32(uint8_t crc, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        crc = crc8_byte(crc, (uint8_t)(v >> (8 * i)));
    }
    return crc;
}

static inline uint8_t crc8_int64(uint8_t crc, uint64_t v)
{
    for (int i = 0; i < 8; i++) {
        crc = crc8_byte(crc, (uint8_t)(v >> (8 * i)));
    }
    return crc;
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

static inline uint8_t crc8_bytes(uint8_t crc, const unsigned char *p, size_t n)
{
    if (n >= CRC8_LONG_RUN) {
        return crc8_bytes_long(crc, p, n);
    }
    for (size_t i = 0; i < n; i++) {
        crc = crc8_table[crc ^ p[i]];
    }
    return crc;
}

#endif
