/*
 * Supplies the text rules the Tumbrel converters share: cutting a text folder into fields, reading
 * its numbers, and deriving extensions, icon match names and converted file names. Results are
 * returned as new values, except that RenameFolderLink changes its argument. The same converted
 * name serves for planning, creating and listing a folder, so a change here affects all three.
 */
#include "tumbrel/tumbreltext.h"

#include "task/shared.h"

// Empty fields are dropped, so positions count only fields with text: "A@@B@" gives "A" and "B".
std::vector<std::string> SplitTextFolder(const char* text, size_t length) {
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
        if (text[i] == '@') {
            if (!field.empty()) fields.push_back(field);
            field.clear();
        } else {
            field += text[i];
        }
    }
    if (!field.empty()) fields.push_back(field);
    return fields;
}

int16_t ReadTumbrelNumber(const std::string& field) {
    size_t i = 0;
    while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
        negative = field[i] == '-';
        ++i;
    }
    // Kept to 16 bits as the digits come, so that no length of digits overflows.
    uint16_t value = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i)
        value = static_cast<uint16_t>(value * 10u + static_cast<unsigned>(field[i] - '0'));
    // Wraps modulo 65536: "-1" becomes 65535 and returns as -1, while "70000" returns 4464.
    // Without digits the result is 0.
    if (negative) value = static_cast<uint16_t>(0u - value);
    return static_cast<int16_t>(value);
}

std::string ExtensionOf(const std::string& path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) return {};
    std::string extension = path.substr(dot + 1);
    LowerCaseDos(extension);
    return extension;
}

// "C:\WIN\CALC.EXE" gives "calc".
std::string IconBaseName(const std::string& text) {
    const size_t slash = text.rfind('\\');
    std::string base = slash == std::string::npos ? text : text.substr(slash + 1);
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos) base.resize(dot);
    LowerCaseDos(base);
    return base;
}

void RenameFolderLink(std::string& text) {
    const size_t at = text.find(".fl0");
    if (at != std::string::npos) text[at + 3] = '1';
}

// Keeps a listed value from leading out of the directory it is appended to; "a..b" is refused too.
bool IsBareFolderName(const std::string& value) {
    return value.find_first_of("\\/:") == std::string::npos &&
           value.find("..") == std::string::npos;
}

std::string ConvertedFolderPath(const std::string& dataDir, const std::string& value) {
    // The rename applies to the value alone: a ".fl0" in a directory name of DataDir
    // would otherwise move the file out of the data directory.
    std::string directory = dataDir;
    LowerCaseDos(directory);
    return directory + ConvertedFolderName(value);
}

std::string ConvertedFolderName(const std::string& value) {
    std::string name = value;
    // Comes first because RenameFolderLink finds only a lower-case ".fl0": "MAIN.FL0" ends as
    // "main.fl1".
    LowerCaseDos(name);
    RenameFolderLink(name);
    return name;
}
