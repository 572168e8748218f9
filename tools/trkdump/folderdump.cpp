/*
 * Decodes a folder file (a 308-byte header, then records of 1148 bytes) and prints the result as
 * text or JSON. ReadFolder loads the file and hands its bytes to DecodeFolder, which splits each
 * record into 395 bytes of item fields and a 753-byte icon block for DecodeIcon. Damage does not
 * stop the dump where it can go on: each level collects its findings in its own problems list, and
 * FormatText and FormatJson show them beside the data. The formatters read only the finished
 * FolderDump and name PNG files without writing them.
 */
#include "tools/trkdump/folderdump.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/host/host.h"
#include "platform/ui/jsonbytes.h"

namespace trkdump {

namespace {

// 16 MiB. ReadFolder checks it before it allocates a buffer of the file's size.
constexpr size_t MaxFileSize = 16u << 20;

// Takes a fixed-size field up to its first zero and ignores what follows. Without a zero the whole
// field is the text and terminated is false, so the read does not run into the next field.
TextField ReadText(const uint8_t* field, size_t size) {
    TextField t;
    const void* zero = std::memchr(field, 0, size);
    size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - field) : size;
    t.text.assign(reinterpret_cast<const char*>(field), n);
    t.terminated = zero != nullptr;
    return t;
}

std::string Str(long long v) { return std::to_string(v); }

// Compares without regard to case, so "GAMES.FL1  " counts as a link too. The length test keeps
// the subtraction from wrapping on short paths.
bool EndsWithFl1(const std::string& path) {
    std::string lower = host::FoldCase(path, host::DosCase::Lower);
    // Trailing blanks are passed over as DOS passes them over.
    while (!lower.empty() && lower.back() == ' ') lower.pop_back();
    return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".fl1") == 0;
}

void CheckText(const TextField& t, const char* what, size_t size,
               std::vector<std::string>& problems) {
    if (!t.terminated)
        problems.push_back(std::string(what) + " has no terminator within its " + Str(size) +
                           " bytes");
}

}  // namespace

// Cuts after the last backslash, slash or colon: "C:\A\B.FL1" gives "B.FL1" and "C:X" gives "X". A
// path that ends in a separator gives an empty name.
std::string DosBaseName(const std::string& path) {
    size_t cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Problems are kept at three levels and not passed upwards, so file, items and icons must be
// looked at separately.
bool FolderDump::clean() const {
    if (!problems.empty()) return false;
    for (const ItemDump& item : items)
        if (!item.problems.empty() || !item.icon.problems.empty()) return false;
    return true;
}

// Fills the icon from a full block and first resets what an earlier decode may have left. The
// fields present and bytesPresent are not touched; the caller sets them. A wrong size or bitmap
// header is reported and the icon still drawn, but an unknown bit count ends the decoding, since
// the layout depends on it.
void DecodeIcon(const uint8_t block[IconBlockSize], IconDump& icon) {
    icon.problems.clear();
    icon.drawable = false;
    icon.pixels.fill(0);
    icon.bitCount = GetWord(block);
    icon.imageSize = GetWord(block + 2);
    icon.empty = true;
    // A block of zeros stands for no icon and is not a problem, so it must be told apart before
    // its bit count of 0 is rejected.
    for (size_t i = 0; i < IconBlockSize; ++i)
        if (block[i] != 0) {
            icon.empty = false;
            break;
        }
    if (icon.empty) return;

    const uint8_t* image = block + 4;
    // The mask is read from a fixed place in the block, for both depths, and not from behind the
    // colour rows.
    const uint8_t* andMask = block + 624;
    int bpp = icon.bitCount;
    if (bpp != 1 && bpp != 4) {
        icon.problems.push_back("bad bit count " + Str(bpp) + " (expected 1 or 4)");
        return;
    }
    // Header, colour table, XOR rows and AND rows: 40 + 8 + 128 + 128 = 304 for 1 bit, 40 + 64 +
    // 512 + 128 = 744 for 4 bits.
    const int expectedSize = bpp == 1 ? 304 : 744;
    if (icon.imageSize != expectedSize)
        icon.problems.push_back("image size " + Str(icon.imageSize) + " (expected " +
                                Str(expectedSize) + " for " + Str(bpp) + " bits per pixel)");

    // The bitmap header of the image; the picture is drawn from the block's own bit
    // count whatever the header says, and a header that disagrees is reported.
    const uint32_t headerSize = GetDword(image);
    const auto width = static_cast<int32_t>(GetDword(image + 4));
    const auto height = static_cast<int32_t>(GetDword(image + 8));
    const int headerBits = static_cast<uint16_t>(GetWord(image + 14));
    if (headerSize != 40)
        icon.problems.push_back("bitmap header size " + Str(headerSize) + " (expected 40)");
    // The height may count XOR and AND rows together (64) or the picture alone (32); both pass.
    if (width != 32 || (height != 64 && height != 32))
        icon.problems.push_back("bitmap header says " + Str(width) + "x" + Str(height) +
                                " (expected 32x64)");
    if (headerBits != bpp)
        icon.problems.push_back("bitmap header has " + Str(headerBits) +
                                " bits per pixel, the block " + Str(bpp));

    const int colours = bpp == 4 ? 16 : 2;
    const uint8_t* table = image + 40;
    // The bits start right after a full colour table, 64 bytes long for 4 bits and 8 for 1 bit.
    // The table itself is taken at 40 even when the header gives another size.
    const uint8_t* bits = table + 4 * colours;
    const int rowBytes = bpp == 4 ? 16 : 4;
    for (int y = 0; y < 32; ++y) {
        // XOR rows are stored bottom row first, as in the icon resource.
        const uint8_t* row = bits + (31 - y) * rowBytes;
        // The mask runs top row first, against the order of the XOR rows: y = 0 pairs XOR row 31
        // with mask row 0.
        const uint8_t* maskRow = andMask + y * 4;
        for (int x = 0; x < 32; ++x) {
            // The left pixel sits in the high bits. With 4 bits, x = 5 is the low half of byte 2;
            // with 1 bit, x = 10 is byte 1 shifted right by 5.
            int index;
            if (bpp == 4)
                index = (x % 2 == 0) ? row[x / 2] >> 4 : row[x / 2] & 0x0F;
            else
                index = (row[x / 8] >> (7 - x % 8)) & 1;
            const uint8_t* entry = table + 4 * index;  // blue, green, red, reserved
            const bool transparent = (maskRow[x / 8] >> (7 - x % 8)) & 1;
            // Pixels are 0xAARRGGBB: the entry 00 80 FF gives 0xFFFF8000 when opaque. A
            // transparent pixel keeps its colour and has alpha 0.
            uint32_t rgb = static_cast<uint32_t>(entry[2]) << 16 |
                           static_cast<uint32_t>(entry[1]) << 8 | entry[0];
            icon.pixels[static_cast<size_t>(y * 32 + x)] =
                transparent ? rgb : (0xFF000000u | rgb);
        }
    }
    icon.drawable = true;
}

// Decodes bytes already in memory. A file shorter than the header yields just its name, length and
// one problem; headerComplete stays false, and the formatters test it before they show fields.
FolderDump DecodeFolder(const std::string& name, const std::vector<uint8_t>& bytes) {
    FolderDump f;
    f.name = name;
    f.length = bytes.size();
    const uint8_t* data = bytes.data();
    if (bytes.size() < FolderHeaderSize) {
        f.problems.push_back("file of " + Str(static_cast<long long>(bytes.size())) +
                             " bytes is too short for the 308-byte header");
        return f;
    }
    f.headerComplete = true;
    // The fields lie end to end: 129 + 5 + 129 + 21 = 284, two words up to 288, then ten words up
    // to 308.
    f.title = ReadText(data, 129);
    f.code = ReadText(data + 129, 5);
    f.text = ReadText(data + 134, 129);
    f.shortText = ReadText(data + 263, 21);
    f.firstNumber = GetWord(data + 284);
    f.secondNumber = GetWord(data + 286);
    for (int i = 0; i < 10; ++i) f.words[i] = GetWord(data + 288 + 2 * i);
    CheckText(f.title, "header title", 129, f.problems);
    CheckText(f.code, "folder code", 5, f.problems);
    CheckText(f.text, "header text", 129, f.problems);
    CheckText(f.shortText, "header short text", 21, f.problems);

    // Cannot wrap, because shorter files have returned above. A leftover is reported for the file
    // here and again below for the item it cuts. With 1851 bytes the body is 1543, one record and
    // 395 bytes more.
    const size_t body = bytes.size() - FolderHeaderSize;
    if (body % FolderItemRecordSize != 0)
        f.problems.push_back("length " + Str(static_cast<long long>(bytes.size())) +
                             " is not 308 + 1148 x n: the last " +
                             Str(static_cast<long long>(body % FolderItemRecordSize)) +
                             " bytes are a truncated item");

    size_t offset = FolderHeaderSize;
    // Records stand at 308, 1456, 2604 and so on. The last step may pass the end of the data,
    // which ends the loop.
    for (int n = 0; offset < bytes.size(); ++n, offset += FolderItemRecordSize) {
        ItemDump item;
        item.index = n;
        item.offset = offset;
        const size_t left = bytes.size() - offset;
        item.bytesPresent = left < FolderItemSize ? left : FolderItemSize;
        // An item whose fields are cut is listed with its index, offset and problem, but none of
        // its fields are read. It can only be the last one.
        if (left < FolderItemSize) {
            item.problems.push_back("truncated: " + Str(static_cast<long long>(left)) +
                                    " of the 395 bytes of its record");
            f.items.push_back(std::move(item));
            break;
        }
        item.complete = true;
        const uint8_t* rec = data + offset;
        item.title = ReadText(rec, 129);
        item.path = ReadText(rec + 129, 129);
        item.third = ReadText(rec + 258, 129);
        for (int i = 0; i < 4; ++i) item.words[i] = GetWord(rec + 387 + 2 * i);
        CheckText(item.title, "title", 129, item.problems);
        CheckText(item.path, "path", 129, item.problems);
        CheckText(item.third, "third text", 129, item.problems);
        // The link mark comes from the path's ending alone; the file it names is not looked up.
        item.link = EndsWithFl1(item.path.text);

        // The fields can be whole while the icon is cut. The item then stays complete, and the
        // problem is put on the icon. In the 1851-byte example the second item has 0 bytes of
        // icon.
        const size_t iconLeft = left - FolderItemSize;
        item.icon.bytesPresent = iconLeft < IconBlockSize ? iconLeft : IconBlockSize;
        if (iconLeft < IconBlockSize) {
            item.icon.problems.push_back("truncated: " + Str(static_cast<long long>(iconLeft)) +
                                         " of the 753 bytes of its icon block");
        } else {
            item.icon.present = true;
            DecodeIcon(rec + FolderItemSize, item.icon);
        }
        f.items.push_back(std::move(item));
    }
    return f;
}

// Returns a FolderDump on failure too, with readable false and the reason among the problems, so
// callers can format it like a decoded one.
FolderDump ReadFolder(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    FolderDump f;
    f.name = file.string();
    if (ec) {
        f.readable = false;
        f.problems.push_back("cannot read: " + ec.message());
        return f;
    }
    if (size > MaxFileSize) {
        f.readable = false;
        f.length = static_cast<size_t>(size);
        f.problems.push_back("not read: a file of " + Str(static_cast<long long>(size)) +
                             " bytes is far too large for a folder file");
        return f;
    }
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    // Also fails when the file could not be opened or has become shorter since its size was taken.
    // An empty file passes, and DecodeFolder reports it as too short.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
        f.readable = false;
        f.problems.push_back("cannot read the file");
        return f;
    }
    return DecodeFolder(file.string(), bytes);
}

// Uses the folder file's name without directory and extension: item 3 of "x/GAMES.FL1" gives
// "GAMES-item3.png". Item numbers start at 0.
std::string PngFileName(const FolderDump& folder, int itemIndex) {
    std::string stem = std::filesystem::path(folder.name).stem().string();
    if (stem.empty()) stem = "folder";
    return stem + "-item" + std::to_string(itemIndex) + ".png";
}

// --- text ---------------------------------------------------------------------------

namespace {

// Keeps a field on one line of plain ASCII. Bytes outside the printable range appear in hex, 0xE9
// as \xE9. Backslashes are not doubled, so the result is for reading and not for parsing back.
std::string Quote(const TextField& t) {
    std::string out = "\"";
    // Unsigned, so that 0xE9 prints as two hex digits; a negative char would be widened with
    // leading F digits.
    for (unsigned char c : t.text) {
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 32 || c > 126) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    if (!t.terminated) out += " (no terminator)";
    return out;
}

// The values are signed, so 0xFFFF shows as -1.
std::string Words(const int16_t* w, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += std::to_string(w[i]);
    }
    return out;
}

void Problems(std::string& out, const std::vector<std::string>& problems,
              const char* indent) {
    for (const std::string& p : problems) out += std::string(indent) + "! " + p + "\n";
}

}  // namespace

// Shows the file line, the file's problems, the header and then the items. A file without a full
// header ends after its problems. An empty pngDir leaves out the PNG names; its text is not
// printed otherwise.
std::string FormatText(const FolderDump& f, const std::string& pngDir) {
    std::string out = "file " + f.name + ": " + Str(static_cast<long long>(f.length)) +
                      " bytes";
    if (f.headerComplete) {
        // Counts whole records only, so a file with a cut last item lists one more than it states:
        // 1851 bytes say "1 item" and show items 0 and 1. The complete header makes the length at
        // least 308, so the subtraction cannot wrap.
        const size_t whole = (f.length - FolderHeaderSize) / FolderItemRecordSize;
        out += ", " + Str(static_cast<long long>(whole)) +
               (whole == 1 ? " item" : " items");
    }
    out += "\n";
    Problems(out, f.problems, "  ");
    if (!f.headerComplete) return out;
    out += "  header\n";
    out += "    title        " + Quote(f.title) + "\n";
    out += "    code         " + Quote(f.code) + "\n";
    out += "    text         " + Quote(f.text) + "\n";
    out += "    short text   " + Quote(f.shortText) + "\n";
    out += "    numbers      " + std::to_string(f.firstNumber) + " " +
           std::to_string(f.secondNumber) + "\n";
    out += "    words        " + Words(f.words, 10) + "\n";
    for (const ItemDump& item : f.items) {
        out += "  item " + std::to_string(item.index) + " at " +
               Str(static_cast<long long>(item.offset)) + "\n";
        Problems(out, item.problems, "    ");
        // The fields of a cut item were not read, so there is nothing to show after its problems.
        if (!item.complete) continue;
        out += "    title        " + Quote(item.title) + "\n";
        out += "    path         " + Quote(item.path) + (item.link ? " (folder link)" : "") +
               "\n";
        out += "    third text   " + Quote(item.third) + "\n";
        out += "    words        " + Words(item.words, 4) + "\n";
        const IconDump& icon = item.icon;
        out += "    icon         ";
        if (!icon.present)
            out += "missing";
        else if (icon.empty)
            out += "none (empty block)";
        else {
            out += std::to_string(icon.bitCount) + " bpp, size " +
                   std::to_string(icon.imageSize);
            // The name appears only for an icon whose pixels were decoded; one with a bad bit
            // count shows its numbers and, below, its problem.
            if (icon.drawable && !pngDir.empty()) out += ", " + PngFileName(f, item.index);
        }
        out += "\n";
        Problems(out, icon.problems, "    ");
    }
    return out;
}

// --- JSON ---------------------------------------------------------------------------

namespace {

using Json = nlohmann::ordered_json;

// Gives an empty array rather than null when there are no problems, so the key has the same type
// in each object.
Json JsonProblems(const std::vector<std::string>& problems) {
    Json list = Json::array();
    for (const std::string& p : problems) list.push_back(jsonbytes::Text(p));
    return list;
}

// A terminated field is a plain string, an unterminated one an object with the text and a false
// flag. A reader of the JSON must accept both.
Json JsonText(const TextField& t) {
    if (t.terminated) return jsonbytes::Text(t.text);
    return {{"text", jsonbytes::Text(t.text)}, {"terminated", false}};
}

Json JsonItem(const FolderDump& f, const ItemDump& item, const std::string& pngDir) {
    Json out = {{"index", item.index},
                {"offset", item.offset},
                {"problems", JsonProblems(item.problems)}};
    // The key "complete" is written only when it is false; its absence means that the item's
    // fields follow.
    if (!item.complete) {
        out["complete"] = false;
        return out;
    }
    out["title"] = JsonText(item.title);
    out["path"] = JsonText(item.path);
    out["third"] = JsonText(item.third);
    out["words"] = item.words;
    out["link"] = item.link;
    const IconDump& icon = item.icon;
    Json shown;
    // A missing icon has "present" and the number of bytes found instead of the decoded values; an
    // icon that is there has no "present" key. Both get a problems list.
    if (!icon.present) {
        shown = {{"present", false}, {"bytes", icon.bytesPresent}};
    } else {
        shown = {{"bitCount", icon.bitCount},
                 {"imageSize", icon.imageSize},
                 {"empty", icon.empty},
                 {"drawable", icon.drawable}};
        if (icon.drawable && !pngDir.empty())
            shown["png"] = jsonbytes::Text(PngFileName(f, item.index));
    }
    shown["problems"] = JsonProblems(icon.problems);
    out["icon"] = std::move(shown);
    return out;
}

}  // namespace

// Keys come out in the order they are added here, because ordered_json keeps insertion order.
std::string FormatJson(const FolderDump& f, const std::string& pngDir) {
    Json out = {{"file", jsonbytes::Text(f.name)},
                {"length", f.length},
                {"problems", JsonProblems(f.problems)}};
    // Header and items are written even when nothing was decoded, as null and an empty array, so
    // both keys can be relied on. The reason stands in the problems.
    if (!f.headerComplete) {
        out["header"] = nullptr;
        out["items"] = Json::array();
    } else {
        out["header"] = {{"title", JsonText(f.title)},
                         {"code", JsonText(f.code)},
                         {"text", JsonText(f.text)},
                         {"shortText", JsonText(f.shortText)},
                         {"numbers", {f.firstNumber, f.secondNumber}},
                         {"words", f.words}};
        Json items = Json::array();
        for (const ItemDump& item : f.items) items.push_back(JsonItem(f, item, pngDir));
        out["items"] = std::move(items);
    }
    return jsonbytes::Dump(out, jsonbytes::Escapes::ShortLowerHex);
}

}  // namespace trkdump
