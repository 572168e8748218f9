/*
 * Builds Tumbrel folder files, icon records and profile text as byte strings, and writes a demo
 * installation from them. The binary builders start from a zero-filled string of the full record
 * size and put texts, words and images at fixed offsets, so a record's length does not depend on
 * its contents. Image and mask bytes come from a seed by fixed formulas, so equal seeds give equal
 * bytes. WriteDemoInstallation chooses the folder format by version, and its item indexes, icon
 * names and icon records have to agree with one another.
 */
#include "tools/tumbrelfiles/tumbrelfiles.h"

#include <fstream>
#include <initializer_list>
#include <stdexcept>

#include "tools/lebytes/lebytes.h"

namespace tumbrelfiles {

namespace {

// Numbers as the records store them: 16-bit words, signed or not, and 32-bit dwords.
void PutWord(std::string& out, size_t offset, int16_t value) {
    // The cast keeps the bit pattern: -1 is stored as 0xFFFF and -199 as 0xFF39.
    lebytes::Put16(out, offset, static_cast<uint16_t>(value));
}
using lebytes::Put32;

// A text into a field: the characters, a terminator when there is room, and filler.
void PutText(std::string& out, size_t offset, size_t size, const std::string& text,
             uint8_t filler) {
    // Filler goes in first and the text over it, which leaves filler only behind the terminator.
    // "G" in 5 bytes with filler 0xEE gives G, 0, EE, EE, EE; a text of 5 or more characters
    // leaves no room for the 0.
    for (size_t i = 0; i < size; ++i) out[offset + i] = static_cast<char>(filler);
    const size_t n = text.size() < size ? text.size() : size;
    for (size_t i = 0; i < n; ++i) out[offset + i] = text[i];
    if (n < size) out[offset + n] = '\0';
}

// A text field of a record: where it starts, its size and its text.
struct TextSlot {
    size_t offset;
    size_t size;
    // Refers to the caller's string, so a slot must not outlive the call it is written in.
    const std::string& text;
};

// A record of the given size: its text fields, each with the filler behind its
// terminator, and from wordsAt on its run of words.
template <size_t N>
std::string RecordBytes(size_t size, uint8_t filler, std::initializer_list<TextSlot> texts,
                        size_t wordsAt, const std::array<int16_t, N>& words) {
    std::string out(size, '\0');
    for (const TextSlot& slot : texts) PutText(out, slot.offset, slot.size, slot.text, filler);
    // The words must fit: wordsAt + 2 * N may not pass size. Bytes that no slot or word covers
    // stay zero.
    for (size_t i = 0; i < N; ++i) PutWord(out, wordsAt + 2 * i, words[i]);
    return out;
}

// A 32x32 image as an icon resource stores it, without its AND mask: the 40-byte
// bitmap header (height doubled), the colour table and the XOR bits.
std::string ImageBytes(int bitCount, uint8_t seed) {
    // At 1 bit per pixel 32 * 32 pixels take 128 bytes, at 4 bits 512. With the header and 4 bytes
    // per colour that makes 40 + 8 + 128 = 176 or 40 + 64 + 512 = 616 bytes, the lengths
    // RecordImage cuts out. Any bitCount but 1 gets the 16-colour sizes.
    const size_t colours = bitCount == 1 ? 2 : 16;
    const size_t bits = bitCount == 1 ? 128 : 512;
    std::string image(40 + 4 * colours + bits, '\0');
    Put32(image, 0, 40);
    Put32(image, 4, 32);
    Put32(image, 8, 64);
    PutWord(image, 12, 1);
    PutWord(image, 14, static_cast<int16_t>(bitCount));
    // Counts the 128 mask bytes as well, although the mask is not in this string: 640 for 16
    // colours.
    Put32(image, 20, static_cast<uint32_t>(bits + 128));
    // The fourth byte of each entry stays zero. Values wrap at 256: entry 15 with seed 40 starts
    // with 280, stored as 24.
    for (size_t c = 0; c < colours; ++c) {
        image[40 + 4 * c] = static_cast<char>((c * 16 + seed) & 0xFF);
        image[40 + 4 * c + 1] = static_cast<char>((c * 8 + seed * 3) & 0xFF);
        image[40 + 4 * c + 2] = static_cast<char>((c * 4 + seed * 5) & 0xFF);
    }
    for (size_t i = 0; i < bits; ++i)
        image[40 + 4 * colours + i] = static_cast<char>((i * 7 + seed * 13 + 1) & 0xFF);
    return image;
}

// One bit per pixel gives 128 bytes. Seed 1 starts 16, 19, 22.
std::string MaskBytes(uint8_t seed) {
    std::string mask(128, '\0');
    for (size_t i = 0; i < 128; ++i) mask[i] = static_cast<char>((i * 3 + seed * 11 + 5) & 0xFF);
    return mask;
}

}  // namespace

std::string TextFolder(const std::string& title, const std::string& code, int first,
                       int second, const std::vector<TextItem>& items) {
    // Texts go in as they are, so an @ inside one would read as a separator. The file ends right
    // after the last field, with no line end.
    std::string text = title + "@" + code + "@" + std::to_string(first) + "@" +
                       std::to_string(second);
    for (const TextItem& item : items)
        text += "@" + item.path + "@" + item.title + "@" + std::to_string(item.icon) + "@" +
                item.third;
    return text;
}

std::string HeaderBytes(const Header& header) {
    // The text fields lie end to end and stop at 284. The two numbers take 284 to 287, which
    // RecordBytes leaves zero and the lines below fill, and the ten words run from 288 to the end
    // at 308.
    std::string out = RecordBytes(308, header.filler,
                                  {{0, 129, header.title},
                                   {129, 5, header.code},
                                   {134, 129, header.text},
                                   {263, 21, header.shortText}},
                                  288, header.words);
    PutWord(out, 284, header.first);
    PutWord(out, 286, header.second);
    return out;
}

std::string ItemBytes(const Item& item) {
    // Three fields of 129 bytes reach 387, and four words of 2 bytes complete the 395.
    return RecordBytes(395, item.filler,
                       {{0, 129, item.title}, {129, 129, item.path}, {258, 129, item.third}},
                       387, item.words);
}

std::string IconBlockBytes(int bitCount, uint8_t seed) {
    std::string block(753, '\0');
    PutWord(block, 0, static_cast<int16_t>(bitCount == 1 ? 1 : 4));
    // Image and mask together: 176 + 128 = 304 or 616 + 128 = 744. The gap between the image's end
    // and the mask at 624 is not counted.
    PutWord(block, 2, static_cast<int16_t>(bitCount == 1 ? 304 : 744));
    const std::string image = ImageBytes(bitCount == 1 ? 1 : 4, seed);
    block.replace(4, image.size(), image);
    block.replace(624, 128, MaskBytes(seed));
    block[752] = static_cast<char>(seed);
    return block;
}

std::string Folder33(const Header& header, const std::vector<Item>& items) {
    // Three items give 308 + 3 * 395 = 1493 bytes.
    std::string out = HeaderBytes(header);
    for (const Item& item : items) out += ItemBytes(item);
    return out;
}

std::string Folder34(const Header& header, const std::vector<Item34>& items) {
    std::string out = HeaderBytes(header);
    for (size_t i = 0; i < items.size(); ++i) {
        out += ItemBytes(items[i].item);
        // A given block is appended unchanged, so it must be 753 bytes long for the items behind
        // it to keep their places.
        if (items[i].icon.empty())
            out += IconBlockBytes(4, static_cast<uint8_t>(i + 1));
        else
            out += items[i].icon;
    }
    return out;
}

std::string IconRecord(const std::string& tag, uint8_t seed) {
    if (tag.size() != 2) throw std::invalid_argument("an icon record tag has 2 characters");
    // Tag, 16-colour image and mask: 2 + 616 + 128 = 746.
    std::string record(746, '\0');
    record[0] = tag[0];
    record[1] = tag[1];
    const bool mono = tag == "MN";
    const std::string image = ImageBytes(mono ? 1 : 4, seed);
    record.replace(2, image.size(), image);
    // The monochrome image ends at 2 + 176 = 178; 440 bytes of filler reach 618, so the mask has
    // the same offset in both kinds.
    if (mono)
        for (size_t i = 0; i < 440; ++i) record[178 + i] = static_cast<char>(0xEE);
    record.replace(618, 128, MaskBytes(seed));
    return record;
}

std::string RecordImage(const std::string& record) {
    // Expects a full record, as IconRecord makes it; the tag alone decides the length.
    const bool mono = record.size() >= 2 && record[0] == 'M' && record[1] == 'N';
    return record.substr(2, mono ? 176 : 616);
}

std::string RecordMask(const std::string& record) { return record.substr(618, 128); }

std::string IconFile(const std::vector<std::string>& records) {
    std::string out;
    for (const std::string& record : records) out += record;
    return out;
}

void SetIconNames(Ini& ini, const std::vector<std::string>& names) {
    // Replaces the count but appends the names to those already in ini.icons, so it suits an Ini
    // whose icons are still empty.
    ini.iconCount = std::to_string(names.size());
    for (size_t i = 0; i < names.size(); ++i) ini.icons.emplace_back(std::to_string(i), names[i]);
}

std::string IniText(const Ini& ini) {
    std::string out;
    // Entries keep their order, and a blank line closes each section that is written.
    auto section = [&out](const std::string& name, const Entries& entries) {
        if (entries.empty()) return;
        out += "[" + name + "]\r\n";
        for (const auto& [key, value] : entries) out += key + "=" + value + "\r\n";
        out += "\r\n";
    };
    Entries directory;
    if (!ini.path.empty()) directory.emplace_back("path", ini.path);
    if (!ini.version.empty()) directory.emplace_back("version", ini.version);
    section("Tumbrel Directory", directory);
    section("Folder List", ini.folders);
    Entries icons;
    if (!ini.iconCount.empty()) icons.emplace_back("Icon Count", ini.iconCount);
    icons.insert(icons.end(), ini.icons.begin(), ini.icons.end());
    section("Icons", icons);
    section("Icon Extensions", ini.extensions);
    return out;
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    // A bare file name has an empty parent path, and there is no folder to create.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps CR LF and record bytes exactly as built; an existing file is replaced.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void WriteDemoInstallation(const std::filesystem::path& windowsDir,
                           const std::filesystem::path& tumbrelDir,
                           const std::string& dosTumbrelDir, const std::string& version) {
    Ini ini;
    ini.path = dosTumbrelDir;
    // For "3.2" the version stays empty, so the profile has no such key.
    if (version == "3.3" || version == "3.4") ini.version = version;
    ini.folders = {{"Main", "MAIN.FL0"}, {"Work", "WORK.FL0"}};
    // Joined without a separator, hence the backslash that dosTumbrelDir must end with.
    const std::string workLink = dosTumbrelDir + "WORK.FL0";

    Header main;
    main.title = "Main";
    Header work;
    work.title = "Work";
    if (version == "3.4") {
        // Empty icons are filled in by Folder34: Notepad, the first item, gets a 16-colour block
        // with seed 1. Read Me carries a monochrome one.
        std::vector<Item34> mainItems = {
            {{"Notepad", "C:\\WINDOWS\\NOTEPAD.EXE", "NIL", {-1, 0, -199, -199}}, {}},
            {{"Work", workLink, "NIL", {-1, 0, -199, -199}}, IconBlockBytes(4, 40)},
            {{"Read Me", "C:\\WINDOWS\\README.TXT", "NIL", {-1, 0, -199, -199}},
             IconBlockBytes(1, 41)},
        };
        std::vector<Item34> workItems = {
            {{"Calculator", "C:\\WINDOWS\\CALC.EXE", "NIL", {-1, 0, -199, -199}}, {}},
            {{"Write", "C:\\WINDOWS\\WRITE.EXE", "C:\\WINDOWS\\WRITE.EXE LETTER.WRI",
              {-1, 0, -199, -199}},
             {}},
        };
        WriteFile(tumbrelDir / "MAIN.FL0", Folder34(main, mainItems));
        WriteFile(tumbrelDir / "WORK.FL0", Folder34(work, workItems));
    } else {
        // Names count from 0, so "xnotepad" is icon 8 and "xreadme" 11. The extensions and the
        // item indexes below refer to these positions, and moving a name means changing them too.
        SetIconNames(ini, {"dos", "xdos", "xfolder", "xfolder", "dos", "dos", "dos", "dos",
                           "xnotepad", "xcalc", "xwrite", "xreadme"});
        ini.extensions = {{"txt", "11"}, {"wri", "10"}};
        // Records 0 to 3 are icons 8 to 11, each made with its own index as seed; icon 10 is the
        // monochrome one.
        WriteFile(tumbrelDir / "TUMBREL.ICF",
                  IconFile({ColourRecord(8), ColourRecord(9), MonoRecord(10), ColourRecord(11)}));
        if (version == "3.3") {
            std::vector<Item> mainItems = {
                {"Notepad", "C:\\WINDOWS\\NOTEPAD.EXE", "NIL", {-1, 0, -199, -199}, 0},
                {"Work", workLink, "NIL", {3, 0, -199, -199}, 0},
                {"Read Me", "C:\\WINDOWS\\README.TXT", "NIL", {-1, 0, -199, -199}, 0},
            };
            std::vector<Item> workItems = {
                {"Calculator", "C:\\WINDOWS\\CALC.EXE", "99", {9, 0, -199, -199}, 0},
                {"Write", "C:\\WINDOWS\\WRITE.EXE", "C:\\WINDOWS\\WRITE.EXE LETTER.WRI",
                 {10, 0, -199, -199}, 0},
            };
            WriteFile(tumbrelDir / "MAIN.FL0", Folder33(main, mainItems));
            WriteFile(tumbrelDir / "WORK.FL0", Folder33(work, workItems));
        } else {
            // Any version other than 3.3 and 3.4 ends up here. Text folders write 199 where the
            // binary items have -1 for no chosen icon.
            WriteFile(tumbrelDir / "MAIN.FL0",
                      TextFolder("Main", "G", 420, 230,
                                 {{"C:\\WINDOWS\\NOTEPAD.EXE", "Notepad", 199, "99"},
                                  {workLink, "Work", 3, "99"},
                                  {"C:\\WINDOWS\\README.TXT", "Read Me", 199, "99"}}));
            WriteFile(tumbrelDir / "WORK.FL0",
                      TextFolder("Work", "G", 420, 230,
                                 {{"C:\\WINDOWS\\CALC.EXE", "Calculator", 9, "99"},
                                  {"C:\\WINDOWS\\WRITE.EXE", "Write", 199,
                                   "C:\\WINDOWS\\WRITE.EXE LETTER.WRI"}}));
        }
    }
    // Common to all versions; for 3.4 the icon lists were never filled, so those sections are left
    // out.
    WriteFile(windowsDir / "TUMBREL.INI", IniText(ini));
}

}  // namespace tumbrelfiles
