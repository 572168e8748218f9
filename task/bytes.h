// Little-endian numbers in byte images, as every file the program reads or writes
// stores them: low byte first.
#pragma once

#include <cstdint>

inline uint16_t GetUWord(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline int16_t GetWord(const uint8_t* p) { return static_cast<int16_t>(GetUWord(p)); }
inline uint32_t GetDword(const uint8_t* p) {
    return static_cast<uint32_t>(GetUWord(p)) | (static_cast<uint32_t>(GetUWord(p + 2)) << 16);
}
inline void PutWord(uint8_t* p, int16_t value) {
    const auto v = static_cast<uint16_t>(value);
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>(v >> 8);
}
