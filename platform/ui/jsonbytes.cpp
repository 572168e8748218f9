#include "platform/ui/jsonbytes.h"

#include <cstdio>

namespace jsonbytes {

nlohmann::ordered_json Text(const std::string& bytes) {
    std::string utf8;
    utf8.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else {
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return utf8;
}

namespace {

std::string BytesOfUtf8(const std::string& utf8) {
    std::string bytes;
    bytes.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        // U+0080 to U+00FF are the two-byte sequences led by 0xC2 and 0xC3.
        if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            const unsigned char next = static_cast<unsigned char>(utf8[++i]);
            bytes += static_cast<char>(((c & 0x03) << 6) | (next & 0x3F));
        } else {
            bytes += static_cast<char>(c);
        }
    }
    return bytes;
}

void AppendByte(std::string& out, unsigned byte, Escapes escapes) {
    if (byte == '"' || byte == '\\') {
        out += '\\';
        out += static_cast<char>(byte);
        return;
    }
    if (byte >= 0x20 && byte <= 0x7F) {
        out += static_cast<char>(byte);
        return;
    }
    if (escapes == Escapes::ShortLowerHex && (byte == '\n' || byte == '\r' || byte == '\t')) {
        out += '\\';
        out += byte == '\n' ? 'n' : byte == '\r' ? 'r' : 't';
        return;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, escapes == Escapes::UpperHex ? "\\u%04X" : "\\u%04x", byte);
    out += buf;
}

unsigned HexValue(const std::string& text, size_t at) {
    unsigned value = 0;
    for (size_t i = at; i < at + 4 && i < text.size(); ++i) {
        const char h = text[i];
        value = value * 16 + static_cast<unsigned>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    return value;
}

}  // namespace

std::string Bytes(const nlohmann::json& text) { return BytesOfUtf8(text.get<std::string>()); }

std::string Dump(const nlohmann::ordered_json& value, Escapes escapes) {
    // With ensure_ascii the dump escapes only inside strings: \" \\ \b \f \n \r \t and
    // \uxxxx for the other control characters and everything from U+007F on. Each escape
    // of a byte's code point is written again in the chosen form.
    const std::string dumped = value.dump(-1, ' ', true);
    std::string out;
    out.reserve(dumped.size());
    for (size_t i = 0; i < dumped.size(); ++i) {
        if (dumped[i] != '\\' || i + 1 >= dumped.size()) {
            out += dumped[i];
            continue;
        }
        const char e = dumped[++i];
        unsigned byte = static_cast<unsigned char>(e);
        switch (e) {
            case 'b': byte = '\b'; break;
            case 'f': byte = '\f'; break;
            case 'n': byte = '\n'; break;
            case 'r': byte = '\r'; break;
            case 't': byte = '\t'; break;
            case 'u':
                byte = HexValue(dumped, i + 1);
                if (byte > 0xFF) {  // not a byte's code point: left as the dump wrote it
                    out += "\\u";
                    continue;
                }
                i += 4;
                break;
            default: break;
        }
        AppendByte(out, byte, escapes);
    }
    return out;
}

}  // namespace jsonbytes
