// KERNEL's profile calls over the host's profile store.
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
// list that does not fit is cut after size - 2 bytes and still ends with two zero
// bytes; the count is then size - 2.
int CopyList(const std::vector<std::string>& names, LPSTR buffer, int size) {
    std::string list;
    for (const std::string& name : names) {
        size_t length = name.find('\0');
        list.append(name, 0, length);
        list += '\0';
    }
    size_t room = static_cast<size_t>(size);
    if (list.size() + 1 <= room) {
        std::memcpy(buffer, list.data(), list.size());
        buffer[list.size()] = '\0';
        if (list.empty() && room >= 2) buffer[1] = '\0';
        return static_cast<int>(list.size());
    }
    if (room < 2) {
        buffer[0] = '\0';
        return 0;
    }
    std::memcpy(buffer, list.data(), room - 2);
    buffer[room - 2] = '\0';
    buffer[room - 1] = '\0';
    return static_cast<int>(room - 2);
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
