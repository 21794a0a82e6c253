#include "crc64.h"

#include <array>

static constexpr uint64_t CRC64_POLY_REFLECTED = 0x95ac9329ac4bc9b5ULL;

// The standard table: entry i is the reflected division remainder of byte i,
// built at compile time so no start-up step can be forgotten.
static constexpr std::array<uint64_t, 256> makeCrc64Table() {
    std::array<uint64_t, 256> table{};
    for (uint64_t i = 0; i < 256; i++) {
        uint64_t crc = i;
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 1) ? (crc >> 1) ^ CRC64_POLY_REFLECTED : crc >> 1;
        }
        table[i] = crc;
    }
    return table;
}

static constexpr std::array<uint64_t, 256> crc64_table = makeCrc64Table();

static_assert(crc64_table[1] == 0x7ad870c830358979ULL, "crc64 table does not match the polynomial");

uint64_t crc64(uint64_t crc, const void *s, uint64_t l) {
    const unsigned char *p = static_cast<const unsigned char *>(s);
    for (uint64_t j = 0; j < l; j++) {
        crc = crc64_table[(crc ^ p[j]) & 0xff] ^ (crc >> 8);
    }
    return crc;
}
