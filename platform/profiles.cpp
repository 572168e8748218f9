// KERNEL's profile calls over the host's profile store.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/internal.h"
#include "platform/winapi.h"

namespace {

// Copies a text, cut at its first zero byte and at size - 1 characters.
int CopyText(std::string_view text, LPSTR buffer, int size) {
    size_t length = text.find('\0');
    if (length == std::string_view::npos) length = text.size();
    if (length > static_cast<size_t>(size - 1)) length = static_cast<size_t>(size - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
    return static_cast<int>(length);
}

// Copies names each ended by a zero byte, with one more zero byte after the last. A
// list that does not fit keeps the whole names that fit in front of the final zero
// byte: a name is never cut, so a caller never sees a key that is not in the file.
// Returns the bytes copied before the final zero byte.
int CopyList(const std::vector<std::string>& names, LPSTR buffer, int size) {
    size_t room = static_cast<size_t>(size) - 1;  // bytes before the final zero byte
    size_t used = 0;
    for (const std::string& name : names) {
        size_t length = std::min(name.find('\0'), name.size());
        if (length == 0) continue;
        if (used + length + 1 > room) break;
        std::memcpy(buffer + used, name.data(), length);
        used += length;
        buffer[used++] = '\0';
    }
    buffer[used] = '\0';
    // An empty list still reads as a list: an empty name, then the end.
    if (used == 0 && size >= 2) buffer[1] = '\0';
    return static_cast<int>(used);
}

}  // namespace

int GetPrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                            int size, LPCSTR file) {
    if (buffer == nullptr || size <= 0) return 0;
    if (section == nullptr) {
        std::vector<std::string> sections;
        host::ProfileReadSections(file, sections);
        return CopyList(sections, buffer, size);
    }
    if (key == nullptr) {
        std::vector<std::string> keys;
        host::ProfileReadKeys(file, section, keys);
        return CopyList(keys, buffer, size);
    }
    std::string value;
    if (host::ProfileReadValue(file, section, key, value)) return CopyText(value, buffer, size);
    // As on Windows, trailing blanks of the default are not copied.
    std::string_view fallback = defaultValue ? defaultValue : "";
    while (!fallback.empty() && fallback.back() == ' ') fallback.remove_suffix(1);
    return CopyText(fallback, buffer, size);
}

UINT GetPrivateProfileInt(LPCSTR section, LPCSTR key, int defaultValue, LPCSTR file) {
    std::string value;
    if (section == nullptr || key == nullptr ||
        !host::ProfileReadValue(file, section, key, value))
        return static_cast<UINT>(defaultValue) & 0xFFFFu;
    size_t i = 0;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
    // Arithmetic modulo 2^32: only the low 16 bits are returned.
    UINT number = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
        number = number * 10u + static_cast<UINT>(value[i] - '0');
    if (negative) number = 0u - number;
    return number & 0xFFFFu;
}

BOOL WritePrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
    return host::ProfileWrite(file, section, key, value) ? TRUE : FALSE;
}

int GetProfileString(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer, int size) {
    return GetPrivateProfileString(section, key, defaultValue, buffer, size, "win.ini");
}

BOOL WriteProfileString(LPCSTR section, LPCSTR key, LPCSTR value) {
    return WritePrivateProfileString(section, key, value, "win.ini");
}
