// Little-endian numbers for the fixture writers (NE modules, group files, Tumbrel
// files): written into a byte buffer (std::vector<uint8_t> or std::string) at an
// offset, low byte first; the buffer grows to hold them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lebytes {

template <typename Buffer>
void Put16(Buffer& b, size_t at, uint32_t v) {
    using Byte = typename Buffer::value_type;
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = static_cast<Byte>(v & 0xFF);
    b[at + 1] = static_cast<Byte>((v >> 8) & 0xFF);
}

template <typename Buffer>
void Put32(Buffer& b, size_t at, uint32_t v) {
    Put16(b, at, v & 0xFFFF);
    Put16(b, at + 2, v >> 16);
}

template <typename Buffer>
void Append16(Buffer& b, uint32_t v) {
    Put16(b, b.size(), v);
}

}  // namespace lebytes
