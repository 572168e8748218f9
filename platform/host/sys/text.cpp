#include "platform/host/sys/text.h"

namespace host::sys {

namespace {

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

std::vector<std::string> SplitAt(std::string_view list, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(separator, start);
        if (end == std::string_view::npos) end = list.size();
        if (end > start) pieces.emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

}  // namespace host::sys
