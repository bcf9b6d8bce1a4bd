#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "decoder.h"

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
