#pragma once
// CRC-64 with the Jones polynomial (0xad93d23594c935a9, processed reflected as
// 0x95ac9329ac4bc9b5), no final inversion. Checksums the build identifier and
// the memory test's patterns. Pure; safe from any thread.

#include <cstdint>

// Updates the running checksum crc (start from 0) with l bytes at s.
// crc64(0, "123456789", 9) == 0xe9c6d914c4b8d9ca.
[[nodiscard]] uint64_t crc64(uint64_t crc, const void *s, uint64_t l);
