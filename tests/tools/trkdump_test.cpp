/*
 * Builds folder files and icon blocks in memory, damages some of them, and checks what the
 * inspector makes of them: the text and JSON dumps, the PNG images and the HTML report. Most tests
 * pass bytes straight to DecodeFolder or DecodeIcon and then look at the formatted result; the
 * report tests write files into a temporary directory, because BuildReport reads a data directory.
 * SmallFolder is the common starting point, and the offsets used to damage it follow from its
 * layout: a 308-byte header, then per item a 395-byte record and a 753-byte icon block.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/tools/folderbytes.h"
#include "tools/trkdump/folderdump.h"
#include "tools/trkdump/png.h"
#include "tools/trkdump/report.h"

namespace {

using namespace folderbytes;

// The small fixture: a root-like folder with a folder link (16-colour icon) and a
// program item with arguments (monochrome icon).
std::vector<uint8_t> SmallFolder() {
    // The result is 308 + 2 x 1148 = 2604 bytes. The whole-output tests spell out each value in
    // it, and the broken cases count on exactly two items.
    std::vector<uint8_t> f = Header("Main");
    AppendItem(f, "Accessories", "c:\\trosk\\fld0000.fl1", "NIL", StripesIcon());
    AppendItem(f, "Notepad", "c:\\windows\\notepad.exe",
               "c:\\windows\\notepad.exe readme.txt", CheckerIcon());
    return f;
}

// Compares the complete text, so a change of spacing, order or wording in the format shows up
// here. The image names are formed from the file's stem and the item index: small.fl1 gives
// small-item0.png.
TEST(TrkdumpText, SmallFolderWhole) {
    const trkdump::FolderDump d = trkdump::DecodeFolder("small.fl1", SmallFolder());
    EXPECT_TRUE(d.clean());
    EXPECT_EQ(trkdump::FormatText(d, "png"),
              "file small.fl1: 2604 bytes, 2 items\n"
              "  header\n"
              "    title        \"Main\"\n"
              "    code         \"G\"\n"
              "    text         \"NIL\"\n"
              "    short text   \"NIL\"\n"
              "    numbers      420 230\n"
              "    words        -1 -1 0 0 1 1 0 1 0 1\n"
              "  item 0 at 308\n"
              "    title        \"Accessories\"\n"
              "    path         \"c:\\trosk\\fld0000.fl1\" (folder link)\n"
              "    third text   \"NIL\"\n"
              "    words        -1 0 -199 -199\n"
              "    icon         4 bpp, size 744, small-item0.png\n"
              "  item 1 at 1456\n"
              "    title        \"Notepad\"\n"
              "    path         \"c:\\windows\\notepad.exe\"\n"
              "    third text   \"c:\\windows\\notepad.exe readme.txt\"\n"
              "    words        -1 0 -199 -199\n"
              "    icon         1 bpp, size 304, small-item1.png\n");
}

// The expected text is escaped twice, once for C++ and once for JSON: four backslashes in the
// source are two in the output and one in the path.
TEST(TrkdumpJson, SmallFolderWhole) {
    const trkdump::FolderDump d = trkdump::DecodeFolder("small.fl1", SmallFolder());
    EXPECT_EQ(
        trkdump::FormatJson(d, "png"),
        "{\"file\":\"small.fl1\",\"length\":2604,\"problems\":[],"
        "\"header\":{\"title\":\"Main\",\"code\":\"G\",\"text\":\"NIL\",\"shortText\":\"NIL\","
        "\"numbers\":[420,230],\"words\":[-1,-1,0,0,1,1,0,1,0,1]},"
        "\"items\":["
        "{\"index\":0,\"offset\":308,\"problems\":[],\"title\":\"Accessories\","
        "\"path\":\"c:\\\\trosk\\\\fld0000.fl1\",\"third\":\"NIL\",\"words\":[-1,0,-199,-199],"
        "\"link\":true,\"icon\":{\"bitCount\":4,\"imageSize\":744,\"empty\":false,"
        "\"drawable\":true,\"png\":\"small-item0.png\",\"problems\":[]}},"
        "{\"index\":1,\"offset\":1456,\"problems\":[],\"title\":\"Notepad\","
        "\"path\":\"c:\\\\windows\\\\notepad.exe\","
        "\"third\":\"c:\\\\windows\\\\notepad.exe readme.txt\",\"words\":[-1,0,-199,-199],"
        "\"link\":false,\"icon\":{\"bitCount\":1,\"imageSize\":304,\"empty\":false,"
        "\"drawable\":true,\"png\":\"small-item1.png\",\"problems\":[]}}]}");
}

TEST(TrkdumpJson, TextsKeepTheirBytes) {
    // The blank after \xE9 matters: a hexadecimal escape in C++ takes in every hex digit that
    // follows it. The file has a header and no items.
    std::vector<uint8_t> f = Header("Caf\xE9 \"x\"");
    const trkdump::FolderDump d = trkdump::DecodeFolder("t.fl1", f);
    EXPECT_NE(trkdump::FormatJson(d).find("\"title\":\"Caf\\u00e9 \\\"x\\\"\""),
              std::string::npos);
    EXPECT_NE(trkdump::FormatText(d).find("title        \"Caf\\xE9 \\\"x\\\"\""),
              std::string::npos);
}

// Decodes a PNG with libpng into 0xAARRGGBB pixels.
std::vector<uint32_t> DecodePng(const std::vector<uint8_t>& bytes, unsigned& w, unsigned& h) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
    // The format has to be set between the two read calls: the first fills in the file's own
    // format, and PNG_IMAGE_SIZE is computed from the one set here. libpng converts to it, so the
    // tests don't depend on how the pixels were stored.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) return {};
    w = image.width;
    h = image.height;
    std::vector<uint32_t> out(w * h);
    // Bytes come as red, green, blue, alpha: FF 00 00 80 becomes 0x80FF0000.
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint32_t>(rgba[4 * i + 3]) << 24 |
                 static_cast<uint32_t>(rgba[4 * i]) << 16 |
                 static_cast<uint32_t>(rgba[4 * i + 1]) << 8 | rgba[4 * i + 2];
    return out;
}

// DecodeIcon gets a bare pointer without a length, so it needs a whole encoded block behind it.
// The temporary vector passed by the callers lives until the call has returned.
std::vector<uint8_t> BlockBytes(const IconBlock& icon) {
    std::vector<uint8_t> b(IconBlockSize);
    EncodeIconBlock(icon, b.data());
    return b;
}

TEST(TrkdumpPng, SixteenColourIconDecodesToPaletteAndMask) {
    trkdump::IconDump icon;
    trkdump::DecodeIcon(BlockBytes(StripesIcon()).data(), icon);
    ASSERT_TRUE(icon.drawable);
    // Goes through a real file to cover WritePng; the other PNG tests work in memory.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("trkdump-" + std::to_string(getpid()) + ".png");
    ASSERT_TRUE(trkdump::WritePng(file, icon.pixels));
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(file);
    unsigned w = 0, h = 0;
    const std::vector<uint32_t> px = DecodePng(bytes, w, h);
    // The size checks must stop the test here, since a failed decode leaves px empty and the loops
    // below index it.
    ASSERT_EQ(w, 32u);
    ASSERT_EQ(h, 32u);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const uint32_t p = px[static_cast<size_t>(y * 32 + x)];
            if (x < 4 && y < 4) {
                // In the transparent corner only the alpha is checked, not the colour beneath it.
                EXPECT_EQ(p >> 24, 0u) << x << "," << y;
            } else {
                // Repeats the formula of StripesIcon: the pixel 20,3 has index 23 % 16 = 7 and
                // must be opaque in that palette colour.
                ASSERT_EQ(p, 0xFF000000u | IconPalette16[(x + y) % 16]) << x << "," << y;
            }
        }
}

TEST(TrkdumpPng, MonochromeIconUsesItsOwnColourTable) {
    IconBlock block = CheckerIcon();
    // A colour table of red and yellow instead of black and white.
    uint8_t* table = block.Image + 40;
    // Table entries are stored as blue, green, red and a zero byte, so red has its FF in the third
    // place. The table starts right after the 40-byte bitmap header.
    const uint8_t red[4] = {0x00, 0x00, 0xFF, 0}, yellow[4] = {0x00, 0xFF, 0xFF, 0};
    std::memcpy(table, red, 4);
    std::memcpy(table + 4, yellow, 4);
    trkdump::IconDump icon;
    trkdump::DecodeIcon(BlockBytes(block).data(), icon);
    ASSERT_TRUE(icon.drawable);
    unsigned w = 0, h = 0;
    const std::vector<uint32_t> px = DecodePng(trkdump::EncodePng(icon.pixels), w, h);
    ASSERT_EQ(px.size(), 1024u);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const uint32_t p = px[static_cast<size_t>(y * 32 + x)];
            // Squares with an odd sum have index 1 and take the second table entry, yellow; the
            // others take red.
            const uint32_t colour = ((x / 4) + (y / 4)) % 2 ? 0xFFFF00 : 0xFF0000;
            // A transparent pixel keeps its colour: at x = 31, y = 0 the square is 7 + 0, odd, so
            // the value is 0x00FFFF00.
            ASSERT_EQ(p, (x == 31 ? 0u : 0xFF000000u) | colour) << x << "," << y;
        }
}

TEST(TrkdumpPng, XorRowsAreBottomUpAndMaskTopDown) {
    // Only the top row is white, only the top row transparent: the XOR row that holds
    // the white lies last in the block, the mask row first.
    const IconBlock block = Icon(4, [](int, int y) { return y == 0 ? 15 : 0; },
                                 [](int x, int y) { return y == 0 && x < 16; });
    // 104 is the 40-byte header plus 16 table entries of 4 bytes. Row 31 of the 16-byte rows is
    // the last one stored, and FF is two pixels of index 15.
    EXPECT_EQ(block.Image[104 + 31 * 16], 0xFF);
    EXPECT_EQ(block.AndMask[0], 0xFF);
    trkdump::IconDump icon;
    trkdump::DecodeIcon(BlockBytes(block).data(), icon);
    // The mask covers only x below 16, so the top row is transparent white at pixel 0 and opaque
    // white at pixel 16. Pixels 32 and 992 start the second and the last row and must be black; a
    // decoder that took the XOR rows from the top down would put the white at 992.
    EXPECT_EQ(icon.pixels[0], 0x00FFFFFFu);
    EXPECT_EQ(icon.pixels[16], 0xFFFFFFFFu);
    EXPECT_EQ(icon.pixels[32], 0xFF000000u);
    EXPECT_EQ(icon.pixels[31 * 32], 0xFF000000u);
}

TEST(TrkdumpPng, DataUriIsBase64OfThePng) {
    // The three calls cover each remainder of the length by three: no padding, one sign and two
    // signs.
    EXPECT_EQ(trkdump::Base64({'M', 'a', 'n'}), "TWFu");
    EXPECT_EQ(trkdump::Base64({'M', 'a'}), "TWE=");
    EXPECT_EQ(trkdump::Base64({'M'}), "TQ==");
    trkdump::IconPixels px{};
    EXPECT_EQ(trkdump::PngDataUri(px).rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
}

// One damaged file: the name labels a failure, and the bytes are decoded as they stand.
struct BrokenCase {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* problem;  // a part of the problem text reported
};

// Each case from a SmallFolder copy changes one thing in it, so the expected problem can be traced
// to that change.
std::vector<BrokenCase> BrokenCases() {
    std::vector<BrokenCase> cases;
    cases.push_back({"empty file", {}, "too short for the 308-byte header"});
    cases.push_back({"short header", std::vector<uint8_t>(100, 'A'), "100 bytes is too short"});
    {
        std::vector<uint8_t> f = SmallFolder();
        // The first item stays whole and the second keeps 200 bytes of its 395-byte record.
        f.resize(308 + 1148 + 200);
        cases.push_back({"truncated item", f, "truncated: 200 of the 395 bytes"});
    }
    {
        std::vector<uint8_t> f = SmallFolder();
        // Here the second item's record is whole, and only 10 bytes of its icon block are left.
        f.resize(308 + 1148 + 395 + 10);
        cases.push_back({"truncated icon block", f, "truncated: 10 of the 753 bytes"});
    }
    {
        std::vector<uint8_t> f = SmallFolder();
        // One byte too many: 2605 can't be written as 308 + 1148 x n, although both items are
        // intact.
        f.push_back(0);
        cases.push_back({"wrong length", f, "is not 308 + 1148 x n"});
    }
    {
        std::vector<uint8_t> f = SmallFolder();
        // Fills the entire 129-byte title field, terminator included.
        std::memset(f.data(), 'X', 129);
        cases.push_back({"unterminated header title", f, "header title has no terminator"});
    }
    {
        std::vector<uint8_t> f = SmallFolder();
        // Title and path take 129 bytes each, so the third text of item 0 starts at 258 in its
        // record.
        std::memset(f.data() + 308 + 258, 'Y', 129);
        cases.push_back({"unterminated third text", f, "third text has no terminator"});
    }
    {
        std::vector<uint8_t> f = SmallFolder();
        // The icon block of item 0 starts at 308 + 395 = 703 with the bit count; the image size is
        // the word after it.
        PutWord(f.data() + 308 + 395, 7);
        cases.push_back({"bad bit count", f, "bad bit count 7"});
    }
    {
        std::vector<uint8_t> f = SmallFolder();
        PutWord(f.data() + 308 + 395 + 2, 300);
        cases.push_back({"bad image size", f, "image size 300 (expected 744"});
    }
    {
        std::vector<uint8_t> f = SmallFolder();
        // The image begins 4 bytes into the block, and its first byte is the low byte of the
        // header size, which is 40 in a good icon.
        f[308 + 395 + 4] = 12;  // bitmap header size
        cases.push_back({"bad bitmap header", f, "bitmap header size 12"});
    }
    return cases;
}

TEST(TrkdumpBroken, EveryFaultIsReportedInTextAndJson) {
    for (const BrokenCase& c : BrokenCases()) {
        SCOPED_TRACE(c.name);
        const trkdump::FolderDump d = trkdump::DecodeFolder("broken.fl1", c.bytes);
        EXPECT_FALSE(d.clean());
        EXPECT_NE(trkdump::FormatText(d).find(c.problem), std::string::npos)
            << trkdump::FormatText(d);
        // The expected parts contain no quotes or backslashes, so the same text is found in the
        // JSON without escaping. A new case has to keep to that.
        EXPECT_NE(trkdump::FormatJson(d).find(c.problem), std::string::npos);
    }
}

TEST(TrkdumpBroken, BadBitCountIsNotDrawnAndEmptyBlockIsNoProblem) {
    std::vector<uint8_t> f = Header("Main");
    // An all-zero block stands for an item without an icon: it isn't drawable, yet it must not
    // count as a problem.
    AppendItem(f, "First", "c:\\a.exe", "NIL", IconBlock{});
    PutWord(f.data() + 308 + 395, 0);
    const trkdump::FolderDump d = trkdump::DecodeFolder("x.fl1", f);
    ASSERT_EQ(d.items.size(), 1u);
    EXPECT_TRUE(d.items[0].icon.empty);
    EXPECT_FALSE(d.items[0].icon.drawable);
    EXPECT_TRUE(d.clean());
    EXPECT_NE(trkdump::FormatText(d).find("icon         none (empty block)"), std::string::npos);

    // The opposite case: the block has content but a bit count that can't be drawn.
    std::vector<uint8_t> g = SmallFolder();
    PutWord(g.data() + 308 + 395, 8);
    EXPECT_FALSE(trkdump::DecodeFolder("y.fl1", g).items[0].icon.drawable);
}

TEST(TrkdumpBroken, RandomBytesNeverReadOutside) {
    // Random lengths around the record boundaries and random contents; the sanitizer
    // build proves that no read leaves the buffer.
    std::mt19937 rng(7);
    const std::vector<uint8_t> good = SmallFolder();
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> bytes(rng() % 3000);
        // Odd rounds start with the good folder and go random only past its 2604 bytes, which
        // tests cuts at arbitrary places; even rounds are random throughout.
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = round % 2 && i < good.size() ? good[i] : static_cast<uint8_t>(rng());
        // Sets the bit count at 703 to a valid value, so that random bytes also get past that
        // check to the rest of the icon. The size test keeps the two written bytes inside the
        // buffer.
        if (round % 3 == 0 && bytes.size() > 705) PutWord(bytes.data() + 308 + 395, 4);
        const trkdump::FolderDump d = trkdump::DecodeFolder("r.fl1", bytes);
        (void)trkdump::FormatText(d);
        (void)trkdump::FormatJson(d);
    }
}

// Owns a directory for one test and deletes it with its content when the test ends, also when an
// ASSERT leaves the test early.
class TempDir {
public:
    TempDir() {
        // The process id separates test processes, the counter several directories within one.
        path = std::filesystem::temp_directory_path() /
               ("trkdump-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    // The stream is closed on return, so the file is complete before a report reads it.
    void write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::ofstream out(path / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    std::filesystem::path path;
    static inline int counter = 0;
};

trkdump::ReportOptions Options(const std::filesystem::path& dir) {
    trkdump::ReportOptions o;
    o.dataDir = dir;
    return o;
}

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

// The directory holds a root, a folder linked from it and a folder no link leads to. File names
// and link paths differ in case on purpose of the lookup, and one link leads to a file that isn't
// there.
TEST(TrkdumpHtml, ListsEveryFolderAndItemAndFollowsLinks) {
    TempDir dir;
    std::vector<uint8_t> root = Header("Trosk Manager");
    AppendItem(root, "Accessories", "c:\\trosk\\FLD0000.FL1", "NIL", StripesIcon());
    AppendItem(root, "Old Work", "c:\\trosk\\gone.fl1", "NIL", StripesIcon());
    AppendItem(root, "Read <me>", "c:\\docs\\readme.txt", "notepad.exe readme.txt",
               CheckerIcon());
    dir.write("ZEZIZEDO.FL1", root);
    std::vector<uint8_t> acc = Header("Accessories");
    AppendItem(acc, "Notepad", "c:\\windows\\notepad.exe", "NIL", CheckerIcon());
    AppendItem(acc, "Back", "c:\\trosk\\zezizedo.fl1", "NIL", StripesIcon());
    dir.write("FLD0000.FL1", acc);
    std::vector<uint8_t> orphan = Header("Not linked");
    AppendItem(orphan, "Clock", "c:\\windows\\clock.exe", "NIL", StripesIcon());
    // Cuts 100 bytes off the only item's icon block and leaves the 653 of 753 that the report must
    // name.
    orphan.resize(orphan.size() - 100);
    dir.write("orphan.fl1", orphan);
    // Not a folder file, so the count of three folders below must leave it out.
    dir.write("zezizedo.icl", {1, 2, 3});

    trkdump::ReportSummary summary;
    const std::string page = trkdump::BuildReport(Options(dir.path), &summary);
    EXPECT_TRUE(summary.rootFound);
    EXPECT_EQ(summary.folders, 3);
    // Three, two and one: the truncated item is counted as well.
    EXPECT_EQ(summary.items, 6);
    EXPECT_EQ(Count(page, "class=\"window folder\""), 3u);
    // The ids are in lower case although two of the files were written with upper-case names.
    for (const char* id : {"folder-zezizedo.fl1", "folder-fld0000.fl1", "folder-orphan.fl1"})
        EXPECT_EQ(Count(page, std::string("id=\"") + id + "\""), 1u) << id;
    for (const char* title : {"Trosk Manager", "Accessories", "Not linked", "Notepad",
                              "Old Work", "Read &lt;me&gt;", "Back", "Clock"})
        EXPECT_NE(page.find(title), std::string::npos) << title;
    // The root comes first, the folder it links to next.
    EXPECT_LT(page.find("folder-zezizedo.fl1\""), page.find("id=\"folder-fld0000.fl1\""));
    // Searching with id= finds the folder's own section and not a link to it, which holds the same
    // name.
    EXPECT_LT(page.find("id=\"folder-fld0000.fl1\""), page.find("id=\"folder-orphan.fl1\""));
    // Links are anchors in the page, whatever the case of the path.
    EXPECT_EQ(Count(page, "href=\"#folder-fld0000.fl1\""), 1u);
    EXPECT_EQ(Count(page, "href=\"#folder-zezizedo.fl1\""), 1u);
    EXPECT_NE(page.find("link to gone.fl1, which is not in the data directory"),
              std::string::npos);
    // Path and third text are shown on hover and beside the icon.
    EXPECT_NE(page.find("title=\"path: c:\\docs\\readme.txt\nthird text: notepad.exe "
                        "readme.txt\""),
              std::string::npos);
    EXPECT_NE(page.find("<div class=\"third\">notepad.exe readme.txt</div>"),
              std::string::npos);
    // Five drawable icons, each inlined; the truncated item is shown as such.
    EXPECT_EQ(Count(page, "src=\"data:image/png;base64,"), 5u);
    EXPECT_NE(page.find("truncated: 653 of the 753 bytes"), std::string::npos);
    EXPECT_GE(summary.problems, 2);
}

TEST(TrkdumpHtml, MissingRootIsShown) {
    TempDir dir;
    // The root is missing, but the report must still be built and show the folder that exists,
    // here one without items.
    dir.write("fld0000.fl1", Header("Lonely"));
    trkdump::ReportSummary summary;
    const std::string page = trkdump::BuildReport(Options(dir.path), &summary);
    EXPECT_FALSE(summary.rootFound);
    EXPECT_NE(page.find("the root folder zezizedo.fl1 is not in the data directory"),
              std::string::npos);
    EXPECT_NE(page.find("This folder holds no items."), std::string::npos);
}

TEST(TrkdumpHtml, ShowsTheSetupMessagesOfATranscript) {
    TempDir dir;
    dir.write("zezizedo.fl1", Header("Root"));
    // One line per event: a dialog, a message with a caption, one with a null caption and an
    // escaped byte, one with a bad escape, one cut off inside an escape, and the exit.
    const std::string lines =
        "{\"event\":\"dialog\",\"name\":\"TRKSETUP\",\"controls\":{}}\n"
        "{\"event\":\"messagebox\",\"owner\":\"main\",\"caption\":\"Get EXE Icon Error\","
        "\"text\":\"Unable to find c:\\\\apps\\\\gone.exe\",\"flags\":48,\"answer\":1}\n"
        "{\"event\":\"messagebox\",\"caption\":null,\"text\":\"Caf\\u00e9 au lait\"}\n"
        "{\"event\":\"messagebox\",\"caption\":null,\"text\":\"bad \\uZZ\"}\n"
        "{\"event\":\"messagebox\",\"text\":\"cut \\u00\n"
        "{\"event\":\"exit\",\"code\":0}\n";
    dir.write("t.jsonl", std::vector<uint8_t>(lines.begin(), lines.end()));
    trkdump::ReportOptions options = Options(dir.path);
    options.transcript = dir.path / "t.jsonl";
    const std::string page = trkdump::BuildReport(options);
    // The caption goes before the text with a colon, and the doubled backslashes of the JSON come
    // back as single ones.
    EXPECT_NE(page.find("Get EXE Icon Error: Unable to find c:\\apps\\gone.exe"),
              std::string::npos);
    EXPECT_NE(page.find("code 0"), std::string::npos);
    // Bytes of the program's texts come back; a line that is not JSON is shown as such
    // and the lines after it are read.
    EXPECT_NE(page.find("<td>Caf&#233; au lait</td>"), std::string::npos);
    // A line that can't be parsed appears in its raw form, with its quotes escaped for HTML and
    // its own escapes left as they are.
    EXPECT_NE(page.find("<td class=\"problem\">{&quot;event&quot;:&quot;messagebox&quot;,"
                        "&quot;caption&quot;:null,&quot;text&quot;:&quot;bad \\uZZ"),
              std::string::npos);
    EXPECT_NE(page.find("<td class=\"problem\">{&quot;event&quot;:&quot;messagebox&quot;,"
                        "&quot;text&quot;:&quot;cut \\u00</td>"),
              std::string::npos);
    // The exit event follows the cut line in the transcript and must come after it on the page.
    EXPECT_LT(page.find("cut \\u00"), page.find("code 0"));
}

}  // namespace
