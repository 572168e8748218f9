// The profile reader and writer on an ini file made of the input. The input begins with
// three texts each ended by a zero byte -- section, key, value -- and the rest is the
// file (without three zero bytes the names are fixed and the whole input is the file).
// Reads the sections, the keys, one value and one number, writes the value, and reads
// again. Checked: the write changes at most one line of the file (it may add a section
// header, the key line and a blank line), and a value written under plain names reads
// back as written.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/winapi.h"
#include "tools/fuzz/fuzz_support.h"

namespace {

// The lines of a file without their line ends and trailing CRs (a last line ending in a
// lone CR gets a whole line end from the writer).
std::vector<std::string> Lines(const std::string& bytes) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t newline = bytes.find('\n', pos);
        if (newline == std::string::npos) newline = bytes.size();
        std::string line = bytes.substr(pos, newline - pos);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        pos = newline + 1;
    }
    return lines;
}

bool Plain(const std::string& text) {
    if (text.empty() || text.size() > 40) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_profile: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string section = "Settings", key = "Key", value = "Value", file = input;
    const size_t a = input.find('\0');
    const size_t b = a == std::string::npos ? a : input.find('\0', a + 1);
    const size_t c = b == std::string::npos ? b : input.find('\0', b + 1);
    if (c != std::string::npos) {
        section = input.substr(0, a);
        key = input.substr(a + 1, b - a - 1);
        value = input.substr(b + 1, c - b - 1);
        file = input.substr(c + 1);
    }

    testkit::TempInstall& install = fuzz::FreshInstall();
    install.write("c/WINDOWS/FUZZ.INI", file);

    char buffer[256];
    GetPrivateProfileString(nullptr, nullptr, "", buffer, sizeof buffer, "fuzz.ini");
    GetPrivateProfileString(section.c_str(), nullptr, "", buffer, sizeof buffer, "fuzz.ini");
    GetPrivateProfileString(section.c_str(), key.c_str(), "dflt ", buffer, sizeof buffer,
                            "fuzz.ini");
    GetPrivateProfileString(section.c_str(), key.c_str(), "", buffer, 1, "fuzz.ini");
    GetPrivateProfileInt(section.c_str(), key.c_str(), -5, "fuzz.ini");

    if (WritePrivateProfileString(section.c_str(), key.c_str(), value.c_str(), "fuzz.ini")) {
        const std::string written = install.read("c/WINDOWS/FUZZ.INI");
        const std::vector<std::string> before = Lines(file), after = Lines(written);
        size_t prefix = 0;
        while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix])
            ++prefix;
        size_t suffix = 0;
        while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
               before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
            ++suffix;
        if (before.size() - prefix - suffix > 1) Fail("the write lost lines of the file");
        if (after.size() - prefix - suffix > 3) Fail("the write added more than a key");

        GetPrivateProfileString(section.c_str(), key.c_str(), "", buffer, sizeof buffer,
                                "fuzz.ini");
        if (Plain(section) && Plain(key) && Plain(value) && value != buffer)
            Fail("the value written does not read back");
        GetPrivateProfileString(section.c_str(), nullptr, "", buffer, sizeof buffer, "fuzz.ini");
        GetPrivateProfileInt(section.c_str(), key.c_str(), 0, "fuzz.ini");
    }
    return 0;
}
