// Numbers as disk images and boot sectors store them: little-endian (FAT, partition
// tables) and big-endian (image headers), read from a byte pointer that holds enough.
#pragma once

namespace host::sys {

inline unsigned Le16(const unsigned char* p) { return p[0] | (static_cast<unsigned>(p[1]) << 8); }

inline unsigned long long Le32(const unsigned char* p) {
    return p[0] | (static_cast<unsigned long long>(p[1]) << 8) |
           (static_cast<unsigned long long>(p[2]) << 16) |
           (static_cast<unsigned long long>(p[3]) << 24);
}

inline unsigned long long Be32(const unsigned char* p) {
    return (static_cast<unsigned long long>(p[0]) << 24) |
           (static_cast<unsigned long long>(p[1]) << 16) |
           (static_cast<unsigned long long>(p[2]) << 8) | p[3];
}

}  // namespace host::sys
