/*
 * Trims, splits and cleans text byte by byte, holding no state; text handed back is a copy, so it
 * outlives the view passed in. Both trims run through one helper and differ only in a flag. The
 * control-byte test, the escaping and the masking share one predicate, so they agree on which
 * bytes count.
 */
#include "platform/host/sys/text.h"

#include <algorithm>
#include <cstdio>

namespace host::sys {

namespace {

bool IsControl(char c) {
    // Where char is signed, bytes from 0x80 up would be negative without the cast and count as
    // below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string Trimmed(std::string_view text, bool endOfFileMarks) {
    size_t b = 0, e = text.size();
    while (b < e && IsBlank(text[b])) ++b;
    while (e > b && (IsBlank(text[e - 1]) || (endOfFileMarks && text[e - 1] == '\x1A'))) --e;
    return std::string(text.substr(b, e - b));
}

}  // namespace

std::string Trim(std::string_view text) { return Trimmed(text, false); }

std::string TrimLine(std::string_view text) { return Trimmed(text, true); }

bool HasControlByte(std::string_view text) { return std::any_of(text.begin(), text.end(), IsControl); }

std::string Escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (IsControl(c)) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

std::string Masked(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (IsControl(c)) c = '?';
    return out;
}

std::vector<std::string> SplitAt(std::string_view list, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(separator, start);
        if (end == std::string_view::npos) end = list.size();
        // Drops empty pieces: "a,,b" gives "a" from 0 to 1, nothing at 2, "b" from 3 to 4, then
        // start is 5 and the loop ends.
        if (end > start) pieces.emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::string FirstLine(std::string_view text) {
    const size_t start = text.find_first_not_of("\r\n");
    if (start == std::string_view::npos) return {};
    const size_t end = text.find_first_of("\r\n", start);
    return std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

}  // namespace host::sys
