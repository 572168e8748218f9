/*
 * Builds a small Windows 3.x installation under a host folder: programs with icons, group files,
 * profiles, documents and a Tumbrel desk, with a script that answers the setup's questions. The
 * content sits in constant tables. Generate walks them, turns each entry into file bytes with the
 * helpers here, and passes the bytes to one Writer, which maps DOS paths to host paths and holds
 * the first error. Tables and literal texts refer to one another by DOS path, picture name and
 * icon number, so a change in one often needs a change in another. The Tumbrel version alters only
 * the desk and the script.
 */
#include "tools/demogen/demogen.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/host/host.h"
#include "task/records.h"
#include "tools/demogen/pictures.h"
#include "tools/grpfile/grpfile.h"
#include "tools/nemodule/nemodule.h"
#include "tools/tumbrelfiles/tumbrelfiles.h"

namespace demogen {

namespace {

using Bytes = std::vector<uint8_t>;

// --- what the demo holds --------------------------------------------------------------

DemoIconGroup G(std::string name, std::vector<DemoImage> images) {
    return DemoIconGroup{std::move(name), std::move(images)};
}

// Each program needs at least one group with one image: Generate takes the module name from the
// first group, and PictureFor34 reads the first image of that group without checking. Programs
// that have no icons of their own, MEM.EXE and EDIT.COM, are not listed here but written by
// WriteDocuments.
const std::vector<DemoProgram> ProgramList = {
    {"C:\\WINDOWS\\NOTEPAD.EXE", {G("NOTEPAD", {{"notepad", 4}, {"notepad", 1}})}},
    {"C:\\WINDOWS\\WRITE.EXE", {G("WRITE", {{"write", 4}})}},
    {"C:\\WINDOWS\\PAINT.EXE", {G("PAINT", {{"paint", 4}})}},
    {"C:\\WINDOWS\\CALC.EXE", {G("CALC", {{"calc", 4}}), G("CALCMONO", {{"calc", 1}})}},
    // The monochrome image first: the extractor takes the one with more colours.
    {"C:\\WINDOWS\\CLOCK.EXE", {G("CLOCK", {{"clock", 1}, {"clock", 4}})}},
    {"C:\\WINDOWS\\CARDFILE.EXE", {G("CARDFILE", {{"cardfile", 1}})}},
    {"C:\\WINDOWS\\TERMINAL.EXE", {G("TERMINAL", {{"terminal", 1}})}},
    {"C:\\WINDOWS\\FILEMAN.EXE", {G("FILEMAN", {{"fileman", 4}})}},
    {"C:\\WINDOWS\\CONTROL.EXE", {G("CONTROL", {{"control", 4}})}},
    {"C:\\GAMES\\MINES.EXE", {G("MINES", {{"mines", 4}})}},
    {"C:\\GAMES\\CARDS.EXE", {G("CARDS", {{"cards", 4}})}},
    {"C:\\GAMES\\SNAKE.EXE", {G("SNAKE", {{"snake", 1}})}},
    // The shell: its first group one image, its second the generic item icon.
    {"C:\\WINDOWS\\ZEZIZEDO.EXE", {G("ZEZIZEDO", {{"shell", 4}}), G("ITEM", {{"generic", 4}})}},
};

// The position in this list gives the number in PROGMAN.INI, so Main is Group1 and StartUp Group6.
// The Order line in WriteProfiles spells out six numbers by hand and does not follow this list.
// PLANNER.EXE is named here but never written: the script's cancel and the ok after it are there
// for that one missing program.
const std::vector<DemoGroup> GroupList = {
    {"Main", "C:\\WINDOWS\\MAIN.GRP", "C:\\WINDOWS\\MAIN.GRP",
     {{"File Manager", "FILEMAN.EXE", "fileman"},
      {"Control Panel", "CONTROL.EXE", "control"},
      {"DOS Editor", "C:\\DOS\\EDIT.COM", "generic"},
      {"Read Me", "NOTEPAD.EXE C:\\DOCS\\README.TXT", "notepad"}}},
    {"Accessories", "C:\\WINDOWS\\ACCESSOR.GRP", "C:\\WINDOWS\\ACCESSOR.GRP",
     {{"Notepad", "C:\\WINDOWS\\NOTEPAD.EXE", "notepad"},
      {"Write", "C:\\WINDOWS\\WRITE.EXE", "write"},
      {"Paint", "C:\\WINDOWS\\PAINT.EXE", "paint"},
      {"Cardfile", "C:\\WINDOWS\\CARDFILE.EXE", "cardfile"},
      {"Terminal", "C:\\WINDOWS\\TERMINAL.EXE", "terminal"},
      {"Calculator", "C:\\WINDOWS\\CALC.EXE", "calc"},
      {"Clock", "C:\\WINDOWS\\CLOCK.EXE", "clock"}}},
    {"Games", "C:\\WINDOWS\\GAMES.GRP", "C:\\WINDOWS\\GAMES.GRP",
     {{"Mines", "C:\\GAMES\\MINES.EXE", "mines"},
      {"Cards", "C:\\GAMES\\CARDS.EXE", "cards"},
      {"Snake", "C:\\GAMES\\SNAKE.EXE", "snake"}}},
    {"Documents", "C:\\WINDOWS\\DOCS.GRP", "C:\\WINDOWS\\DOCS.GRP",
     {{"Read Me", "C:\\DOCS\\README.TXT", "notepad"},
      {"Letter", "C:\\DOCS\\LETTER.WRI", "write"},
      {"House Picture", "C:\\DOCS\\HOUSE.BMP", "paint"},
      {"Phone List", "C:\\DOCS\\PHONES.CRD", "cardfile"},
      {"Notes", "C:\\DOCS\\NOTES.XYZ", "generic"}}},
    // Listed by its bare name: found along the search path, in the Windows directory.
    {"Tools", "C:\\WINDOWS\\TOOLS.GRP", "TOOLS.GRP",
     {{"Memory Info", "C:\\DOS\\MEM.EXE", "generic"},
      {"Planner", "C:\\APPS\\PLANNER.EXE", "generic"},
      {"Old Desk", "C:\\TUMBREL\\MAIN.FL0", "shell"}}},
    {"StartUp", "C:\\WINDOWS\\STARTUP.GRP", "C:\\WINDOWS\\STARTUP.GRP",
     {{"Clock", "C:\\WINDOWS\\CLOCK.EXE", "clock"}}},
};

// The Tumbrel installation: icon names, the icon file, and three folders that link to
// one another.
struct TumbrelIcon {
    // The position in TumbrelIcons is the icon number used by TumbrelItem::icon, so an entry put
    // in the middle renumbers those behind it.
    std::string name;
    std::string picture;  // empty for the built-in icons 0 to 7
    int bitCount;
};

// The first eight must stay the ones without a picture: the icon file starts at index 8 and
// PictureFor34 treats 8 and above as having a picture. Hhome is thus icon 8 and Kkeys icon 13.
const std::vector<TumbrelIcon> TumbrelIcons = {
    {"dos", "", 4},      {"folder", "", 4},   {"disk", "", 4},     {"doc", "", 4},
    {"calc", "", 4},     {"print", "", 4},    {"clock", "", 4},    {"trash", "", 4},
    {"Hhome", "house", 4}, {"Sstar", "star", 4}, {"Ffloppy", "floppy", 4},
    {"Tterminal", "globe", 1}, {"Jjukebox", "note", 1}, {"Kkeys", "key", 4},
};

struct TumbrelItem {
    std::string path, title;
    // Otherwise an index into TumbrelIcons. It must be below the size of that table, as
    // PictureFor34 indexes it unchecked.
    int icon;  // -1 for none (199 in a text folder)
    std::string third;  // empty for none ("99" in a text folder)
};

struct TumbrelFolder {
    // The key and file name become the folder's entry in TUMBREL.INI; the title goes into the
    // folder file itself.
    std::string key, file, title;
    std::vector<TumbrelItem> items;
};

// Work and Fun each hold a link back to MAIN.FL0, so the folders form cycles and a reader that
// follows links has to remember where it has been. An item counts as a link when its path contains
// ".FL0" in capitals, which is what PictureFor34 looks for.
const std::vector<TumbrelFolder> TumbrelFolders = {
    {"Desk", "MAIN.FL0", "Desk",
     {{"C:\\TUMBREL\\WORK.FL0", "Work", 1, ""},
      {"C:\\TUMBREL\\FUN.FL0", "Fun", 1, ""},
      {"C:\\WINDOWS\\FILEMAN.EXE", "Files", 8, ""},
      {"C:\\DOCS\\README.TXT", "Read Me", -1, ""},
      {"C:\\WINDOWS\\TERMINAL.EXE", "Terminal", -1, ""},
      {"C:\\WINDOWS\\CALC.EXE", "Calculator", 9, "C:\\DOCS"}}},
    {"Work", "WORK.FL0", "Work",
     {{"C:\\DOCS\\LETTER.WRI", "Letter", -1, ""},
      {"C:\\DOCS\\PHONES.CRD", "Phones", -1, ""},
      {"C:\\WINDOWS\\CLOCK.EXE", "Clock", 12, ""},
      {"C:\\TUMBREL\\MAIN.FL0", "Back to Desk", 1, ""}}},
    {"Fun", "FUN.FL0", "Fun",
     {{"C:\\GAMES\\MINES.EXE", "Mines", 9, ""},
      {"C:\\GAMES\\CARDS.EXE", "Cards", -1, ""},
      {"C:\\GAMES\\SNAKE.EXE", "Snake", 13, "C:\\GAMES\\SNAKE.EXE /fast"},
      {"C:\\TUMBREL\\MAIN.FL0", "Desk", 1, ""}}},
};

// --- writing ----------------------------------------------------------------------------

struct Writer {
    // The output folder itself; HostPath adds the "c" below it that stands for the drive.
    std::filesystem::path out;
    // The first failure, empty while all is well. Callers ignore the results of bytes and text,
    // and Generate reads this once at the end.
    std::string error;

    // Once an error is set nothing more is written, so the message kept is that of the first
    // failure. Missing parent folders are made on the way; if that fails, opening the file fails
    // too and is reported there. The file is closed before the check because buffered data may
    // reach the disk only then.
    bool bytes(const std::string& dosPath, const Bytes& data) {
        if (!error.empty()) return false;
        const std::filesystem::path file = HostPath(out, dosPath);
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        std::ofstream f(file, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        f.close();
        if (!f) error = "cannot write " + file.string();
        return error.empty();
    }
    // Goes through bytes with the string's full length, so embedded NULs survive and no line ends
    // are converted; record data built as strings relies on this.
    bool text(const std::string& dosPath, const std::string& data) {
        return bytes(dosPath, Bytes(data.begin(), data.end()));
    }
};

// Lines joined with CR LF, as DOS files have them.
std::string Dos(std::initializer_list<const char*> lines) {
    std::string out;
    for (const char* line : lines) {
        // The last line gets its CR LF too, which lets WriteProfiles append the Group lines
        // straight after "[Groups]". An empty string gives a blank line.
        out += line;
        out += "\r\n";
    }
    return out;
}

// Converts the art to monochrome before a 1-bit image is made from it, so one picture serves both
// depths.
nemodule::IconImage Image(const DemoImage& image) {
    std::string art = Picture(image.picture);
    if (image.bitCount == 1) art = Monochrome(art);
    return nemodule::IconFromPixelArt(art.c_str(), image.bitCount);
}

// The pieces of an icon resource image: header, colour table and XOR bits, then the
// AND mask top row first.
void SplitImage(const nemodule::IconImage& image, Bytes& head, Bytes& maskTopFirst) {
    // 40 bytes of header, then 8 of colour table and 128 of pixels for 1 bit (176), or 64 and 512
    // for 4 bits (616). The mask's 32 rows of 4 bytes follow, so the image must hold at least 128
    // bytes beyond this size.
    const size_t headSize = image.bitCount == 1 ? 176 : 616;
    head.assign(image.bytes.begin(), image.bytes.begin() + static_cast<long>(headSize));
    maskTopFirst.assign(128, 0);
    const uint8_t* mask = image.bytes.data() + headSize;  // bottom row first
    for (int row = 0; row < 32; ++row)
        std::memcpy(maskTopFirst.data() + row * 4, mask + (31 - row) * 4, 4);
}

// An icon block as the shell keeps it, from a picture.
Bytes IconBlockOf(const std::string& picture, int bitCount) {
    // The block is two words (bit count and image size), the image from offset 4 and the top-first
    // mask from 624 to 751. The image size is the 176 or 616 bytes of SplitImage plus the 128 of
    // the mask: 304 or 744.
    const nemodule::IconImage image = Image(DemoImage{picture, bitCount});
    Bytes block(IconBlockSize, 0);
    PutWord(block.data(), static_cast<int16_t>(bitCount));
    PutWord(block.data() + 2, static_cast<int16_t>(bitCount == 1 ? 304 : 744));
    // The copy stops at 620 bytes so that it ends at 624, where the mask begins. A 4-bit image of
    // 744 bytes is cut there, while a 1-bit image of 304 fits whole and leaves zeros behind it.
    std::memcpy(block.data() + 4, image.bytes.data(), image.bytes.size() < 620 ? image.bytes.size() : 620);
    Bytes head, mask;
    SplitImage(image, head, mask);
    std::memcpy(block.data() + 624, mask.data(), 128);
    return block;
}

// A DOS program without an NE header: prints a line and ends.
Bytes DosExe(const std::string& message) {
    // The instructions take 2 + 3 + 4 + 5 = 14 bytes, which is the message's offset loaded into
    // dx; adding an instruction means changing that 14. DOS prints up to the '$', so the message
    // itself must not contain one.
    Bytes code = {0x0E, 0x1F,              // push cs; pop ds
                  0xBA, 14, 0x00,          // mov dx, message
                  0xB4, 0x09, 0xCD, 0x21,  // mov ah, 9; int 21h
                  0xB8, 0x00, 0x4C, 0xCD, 0x21};  // mov ax, 4C00h; int 21h
    code.insert(code.end(), message.begin(), message.end());
    code.insert(code.end(), {'\r', '\n', '$'});
    Bytes exe(64, 0);
    const size_t total = exe.size() + code.size();
    exe[0] = 'M';
    exe[1] = 'Z';
    // Bytes used in the last 512-byte page, then the number of pages rounded up. For a
    // 38-character message the code is 14 + 38 + 3 = 55 bytes and the total 119, giving 119 and 1.
    PutWord(exe.data() + 2, static_cast<int16_t>(total % 512));
    PutWord(exe.data() + 4, static_cast<int16_t>((total + 511) / 512));
    // Four paragraphs of 16 bytes are the 64 bytes of header, so the loaded image starts exactly
    // at the code.
    PutWord(exe.data() + 8, 4);                           // header paragraphs
    PutWord(exe.data() + 10, 0x10);                       // minimum allocation
    PutWord(exe.data() + 12, static_cast<int16_t>(0xFFFF));
    PutWord(exe.data() + 16, 0x100);                      // sp
    PutWord(exe.data() + 24, 0x40);                       // relocation table
    exe.insert(exe.end(), code.begin(), code.end());      // e_lfanew (60) stays 0
    return exe;
}

Bytes DosCom(const std::string& message) {
    // The same program as in DosExe without the segment setup, since a COM file starts with ds
    // equal to cs. It is loaded at 0x100 and the instructions take 12 bytes, hence the message
    // address 0x10C.
    Bytes code = {0xBA, 0x0C, 0x01, 0xB4, 0x09, 0xCD, 0x21, 0xB8, 0x00, 0x4C, 0xCD, 0x21};
    code.insert(code.end(), message.begin(), message.end());
    code.insert(code.end(), {'\r', '\n', '$'});
    return code;
}

// A 16-colour BMP of a picture, for the paint document.
Bytes Bitmap(const std::string& picture) {
    // Reuses the icon image: its header, 16-colour table and pixels already form a bottom-up
    // bitmap, so dropping the mask and putting a file header in front is enough.
    const nemodule::IconImage image = Image(DemoImage{picture, 4});
    Bytes bmp(14, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    Bytes dib(image.bytes.begin(), image.bytes.begin() + 616);
    // An icon's header gives the height of pixels and mask together, 64; left so, the bitmap would
    // claim twice the rows it has.
    dib[8] = 32;  // height of the bitmap alone
    dib[9] = 0;
    const uint32_t size = static_cast<uint32_t>(14 + dib.size());
    // Little-endian file size: 14 + 616 = 630, or 0x0276, is stored as 76 02 00 00.
    for (int i = 0; i < 4; ++i) bmp[2 + i] = static_cast<uint8_t>(size >> (8 * i));
    // Offset of the pixels, 118: file header, bitmap header and 16 colours of 4 bytes.
    bmp[10] = 14 + 40 + 64;
    bmp.insert(bmp.end(), dib.begin(), dib.end());
    return bmp;
}

// The group's icon planes as the group file keeps them: AND and XOR rows top first.
void GroupPlanes(const std::string& picture, Bytes& andPlane, Bytes& xorPlane) {
    // Always made at 4 bits, even for a picture whose program has only a monochrome icon. A pixel
    // row is therefore 16 bytes, the pixels start at 40 + 64 = 104 and the mask at 104 + 512 =
    // 616. Resource images are stored bottom row first, so output row 0 is read from row 31.
    const nemodule::IconImage image = Image(DemoImage{picture, 4});
    andPlane.assign(128, 0);
    xorPlane.assign(512, 0);
    const uint8_t* bits = image.bytes.data() + 104;
    const uint8_t* mask = image.bytes.data() + 616;
    for (int row = 0; row < 32; ++row) {
        std::memcpy(xorPlane.data() + row * 16, bits + (31 - row) * 16, 16);
        std::memcpy(andPlane.data() + row * 4, mask + (31 - row) * 4, 4);
    }
}

// The 10 and 20 are the same values WriteTumbrel passes to TextFolder, so the header of a folder
// agrees between the versions.
tumbrelfiles::Header TumbrelHeader(const TumbrelFolder& f) {
    tumbrelfiles::Header h;
    h.title = f.title;
    h.first = 10;
    h.second = 20;
    h.words = {-1, -1, 0, 0, 1, 1, 0, 1, 0, 0};
    return h;
}

// In a 3.4 folder the icon word is -1 for each item, because the icon block stored beside the
// record carries the picture. The item "Files" has the word 8 in 3.3 and -1 in 3.4. An absent
// third string is written as "NIL" here, but as "99" in text folders.
tumbrelfiles::Item TumbrelItemRecord(const TumbrelItem& item, bool v34) {
    tumbrelfiles::Item r;
    r.title = item.title;
    r.path = item.path;
    r.third = item.third.empty() ? "NIL" : item.third;
    r.words = {static_cast<int16_t>(v34 ? -1 : item.icon), 0, -199, -199};
    return r;
}

// Keeps the exact length, NULs included, for the functions that take binary records as strings.
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The picture a 3.4 folder shows for an item: the Tumbrel icon when it has one of the
// icon file, else the picture of its program or the folder picture for a link.
std::string PictureFor34(const TumbrelItem& item, int& bitCount) {
    // Tries the icon number, then the link, then the program table, and falls back to "generic".
    // "Files" with icon 8 gives "house" at 4 bits; a link with icon 1 gives "shell"; Terminal with
    // icon -1 takes its program's picture at 1 bit; README.TXT matches no program and gets
    // "generic". Program paths are compared exactly, case included.
    bitCount = 4;
    if (item.icon >= 8) {
        const TumbrelIcon& icon = TumbrelIcons[static_cast<size_t>(item.icon)];
        bitCount = icon.bitCount;
        return icon.picture;
    }
    if (item.path.find(".FL0") != std::string::npos) return "shell";
    for (const DemoProgram& p : ProgramList)
        if (p.dosPath == item.path) {
            bitCount = p.groups[0].images[0].bitCount;
            return p.groups[0].images[0].picture;
        }
    return "generic";
}

// Writes TUMBREL.INI, the icon file and then the folders. The first two have the same form in each
// version; only the version string and the format of the folder files differ.
void WriteTumbrel(Writer& w, TumbrelVersion version) {
    tumbrelfiles::Ini ini;
    ini.path = "C:\\TUMBREL\\";
    // The text format covers several version names but is always recorded as 3.2a.
    ini.version = version == TumbrelVersion::V33   ? "3.3"
                  : version == TumbrelVersion::V34 ? "3.4"
                                                   : "3.2a";
    for (const TumbrelFolder& f : TumbrelFolders) ini.folders.emplace_back(f.key, f.file);
    std::vector<std::string> names;
    for (const TumbrelIcon& icon : TumbrelIcons) names.push_back(icon.name);
    tumbrelfiles::SetIconNames(ini, names);
    ini.extensions = {{"txt", "10"}, {"crd", "13"}};
    w.text("C:\\WINDOWS\\TUMBREL.INI", tumbrelfiles::IniText(ini));

    // The icon file: one 746-byte record for each icon from 8 on, the mask top row first.
    std::vector<std::string> records;
    for (size_t i = 8; i < TumbrelIcons.size(); ++i) {
        const TumbrelIcon& icon = TumbrelIcons[i];
        Bytes head, mask;
        SplitImage(Image(DemoImage{icon.picture, icon.bitCount}), head, mask);
        // Two letters for the kind, the head from 2 and the mask from 618: 2 + 616 + 128 = 746. A
        // monochrome head has only 176 bytes, and the zeros after it keep the mask at the same
        // offset.
        Bytes record(746, 0);
        record[0] = icon.bitCount == 1 ? 'M' : 'C';
        record[1] = icon.bitCount == 1 ? 'N' : 'L';
        std::memcpy(record.data() + 2, head.data(), head.size());
        std::memcpy(record.data() + 618, mask.data(), 128);
        records.push_back(Str(record));
    }
    w.text("C:\\TUMBREL\\TUMBREL.ICF", tumbrelfiles::IconFile(records));

    for (const TumbrelFolder& f : TumbrelFolders) {
        const std::string path = "C:\\TUMBREL\\" + f.file;
        if (version == TumbrelVersion::Text) {
            std::vector<tumbrelfiles::TextItem> items;
            for (const TumbrelItem& item : f.items)
                items.push_back({item.path, item.title, item.icon < 0 ? 199 : item.icon,
                                 item.third.empty() ? "99" : item.third});
            w.text(path, tumbrelfiles::TextFolder(f.title, "G", 10, 20, items));
        } else if (version == TumbrelVersion::V33) {
            std::vector<tumbrelfiles::Item> items;
            for (const TumbrelItem& item : f.items) items.push_back(TumbrelItemRecord(item, false));
            w.text(path, tumbrelfiles::Folder33(TumbrelHeader(f), items));
        } else {
            std::vector<tumbrelfiles::Item34> items;
            for (const TumbrelItem& item : f.items) {
                int bits = 4;
                const std::string picture = PictureFor34(item, bits);
                // The block is made at the depth PictureFor34 reported, so a monochrome icon stays
                // monochrome in the folder.
                items.push_back({TumbrelItemRecord(item, true), Str(IconBlockOf(picture, bits))});
            }
            w.text(path, tumbrelfiles::Folder34(TumbrelHeader(f), items));
        }
    }
}

void WriteProfiles(Writer& w) {
    // The path names C:\WINDOWS, where TOOLS.GRP lies and also the programs that the group Main
    // names without a directory.
    w.text("C:\\AUTOEXEC.BAT", Dos({"@ECHO OFF", "PROMPT $P$G", "PATH C:\\WINDOWS;C:\\DOS",
                                    "SET TEMP=C:\\TEMP"}));
    w.text("C:\\CONFIG.SYS", Dos({"FILES=40", "BUFFERS=20", "DEVICE=C:\\WINDOWS\\HIMEM.SYS"}));
    // The [Extensions] lines go with the pictures of the group Documents: txt with notepad, wri
    // with write, bmp with paint, crd with cardfile. There is no line for xyz, which is why
    // NOTES.XYZ has the generic picture.
    w.text("C:\\WINDOWS\\WIN.INI",
           Dos({"[windows]", "spooler=yes", "load=", "run=", "Beep=yes", "NullPort=None",
                "BorderWidth=3", "CursorBlinkRate=530", "DoubleClickSpeed=452",
                "Programs=com exe bat pif", "Documents=", "DeviceNotSelectedTimeout=15",
                "TransmissionRetryTimeout=45", "", "[Desktop]", "Pattern=(None)",
                "Wallpaper=(None)", "TileWallpaper=0", "GridGranularity=0", "",
                "[Extensions]", "txt=notepad.exe ^.txt", "ini=notepad.exe ^.ini",
                "wri=write.exe ^.wri", "bmp=paint.exe ^.bmp", "crd=cardfile.exe ^.crd",
                "trm=terminal.exe ^.trm", "pln=planner.exe ^.pln", "", "[intl]",
                "sCountry=United States", "iCountry=1", "iDate=0", "iTime=0", "sDate=/",
                "sTime=:", "", "[colors]", "Background=0 128 128", "Window=255 255 255",
                "WindowText=0 0 0"}));
    w.text("C:\\WINDOWS\\SYSTEM.INI",
           Dos({"[boot]", "shell=progman.exe", "system.drv=system.drv",
                "keyboard.drv=keyboard.drv", "mouse.drv=mouse.drv", "display.drv=vga.drv",
                "sound.drv=mmsound.drv", "comm.drv=comm.drv", "fixedfon.fon=vgafix.fon",
                "fonts.fon=vgasys.fon", "oemfonts.fon=vgaoem.fon", "", "[boot.description]",
                "keyboard.typ=Enhanced 101 or 102 key US and Non US keyboards",
                "mouse.drv=Mouse", "display.drv=VGA", "", "[386Enh]", "mouse=*vmd",
                "display=*vddvga", "keyboard=*vkd", "", "[drivers]", "timer=timer.drv"}));
    std::string progman = Dos({"[Settings]", "Window=60 28 565 388 1", "SaveSettings=1",
                               "MinOnRun=0", "AutoArrange=1", "Order= 6 5 4 3 2 1", "",
                               "[Groups]"});
    // Numbers start at 1 and the listed name is written, not the file's path, so the fifth line
    // reads Group5=TOOLS.GRP.
    for (size_t i = 0; i < GroupList.size(); ++i)
        progman += "Group" + std::to_string(i + 1) + "=" + GroupList[i].listedAs + "\r\n";
    w.text("C:\\WINDOWS\\PROGMAN.INI", progman);
    w.text("C:\\WINDOWS\\ZEZIZEDO.INI",
           Dos({"[Trosk Manager]", "Window=40 30 600 420", "AutoArrange=1", "SaveSettings=1"}));
    Bytes help = {0x3F, 0x5F, 0x03, 0x00};  // the magic number of a help file
    const std::string helpText = "Trosk Manager Help";
    help.insert(help.end(), helpText.begin(), helpText.end());
    // Pads with zeros after the text; the first four bytes and the title are all the content there
    // is.
    help.resize(512, 0);
    w.bytes("C:\\WINDOWS\\ZEZIZEDO.HLP", help);
}

void WriteDocuments(Writer& w) {
    w.text("C:\\DOCS\\README.TXT",
           Dos({"Welcome to the demo installation.", "",
                "This C: drive holds a Windows 3.x directory with Program Manager groups,",
                "programs with icons of their own, documents and an old Tumbrel desk."}));
    Bytes letter = {0x31, 0xBE, 0x00, 0x00, 0x00, 0xAB};
    const std::string letterText = "Dear Sir or Madam, thank you for your letter.";
    // Fills the header with zeros up to 128 bytes, so the letter's text begins at offset 128.
    letter.resize(128, 0);
    letter.insert(letter.end(), letterText.begin(), letterText.end());
    w.bytes("C:\\DOCS\\LETTER.WRI", letter);
    w.bytes("C:\\DOCS\\HOUSE.BMP", Bitmap("house"));
    const std::string cards = "MGC\x02\x00";
    w.text("C:\\DOCS\\PHONES.CRD", cards + std::string(12, '\0') + "Smith, Ann\0" +
                                       "Jones, Bob\0");
    w.text("C:\\DOCS\\NOTES.XYZ", Dos({"notes of a format no program is known for"}));
    w.text("C:\\DOCS\\BUDGET.PLN", Dos({"PLAN 1", "rent 400", "food 200"}));
    w.bytes("C:\\DOS\\MEM.EXE", DosExe("655360 bytes total conventional memory"));
    w.bytes("C:\\DOS\\EDIT.COM", DosCom("Editor"));
}

// The steps are in the order in which the questions come, so anything in the tables that adds or
// removes a dialog needs a matching change here.
std::string Script(TumbrelVersion version) {
    std::string s =
        "# The user of the demo: keeps all three options of the setup checked.\n"
        "set 116 C:\\TROSK\n"
        "key enter\n";
    // The text folders are the one case with an extra question, so this step must be left out for
    // 3.3 and 3.4.
    if (version == TumbrelVersion::Text)
        s += "# Which Tumbrel version is installed: 3.1, 3.2, 3.2a.\n"
             "click 102\n"
             "key enter\n";
    s += "# \"Commencing installation.\"\n"
         "answer ok\n"
         "# The group Tools names C:\\APPS\\PLANNER.EXE, which is missing: the file prompt\n"
         "# is cancelled and \"Unable to find\" is acknowledged.\n"
         "answer cancel\n"
         "answer ok\n"
         "# \"Trosk Manager install process complete.\"\n"
         "answer ok\n";
    return s;
}

}  // namespace

// The match is exact, and four spellings lead to the one text format. For any other text the
// result is false and version is left as it was.
bool ParseTumbrelVersion(const std::string& text, TumbrelVersion& version) {
    if (text == "3.1" || text == "3.2" || text == "3.2a" || text == "text") {
        version = TumbrelVersion::Text;
    } else if (text == "3.3") {
        version = TumbrelVersion::V33;
    } else if (text == "3.4") {
        version = TumbrelVersion::V34;
    } else {
        return false;
    }
    return true;
}

const std::vector<DemoProgram>& Programs() { return ProgramList; }
const std::vector<DemoGroup>& Groups() { return GroupList; }

// Drops the first three characters without looking at the drive letter, then folds the case of
// each part. "C:\DOS\MEM.EXE" leaves "DOS\MEM.EXE", whose two parts are added below out/c. Empty
// parts are skipped, so doubled or trailing backslashes change nothing, and a path of three
// characters or fewer gives out/c itself.
std::filesystem::path HostPath(const std::filesystem::path& out, const std::string& dosPath) {
    std::filesystem::path p = out / "c";
    std::string rest = dosPath.size() > 3 ? dosPath.substr(3) : std::string();
    size_t start = 0;
    while (start <= rest.size()) {
        const size_t cut = rest.find('\\', start);
        const std::string part =
            rest.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
        if (!part.empty()) p /= host::FoldCase(part);
        if (cut == std::string::npos) break;
        start = cut + 1;
    }
    return p;
}

// Accepts a folder that is missing or empty. Files written before a failure stay, so a second try
// into the same folder is refused until it has been emptied. On success error is cleared.
bool Generate(const Options& options, std::string& error) {
    std::error_code ec;
    if (std::filesystem::exists(options.out, ec) &&
        !std::filesystem::is_empty(options.out, ec)) {
        error = options.out.string() + " is not empty";
        return false;
    }
    std::filesystem::create_directories(options.out / "c", ec);
    if (ec) {
        error = "cannot make " + options.out.string() + ": " + ec.message();
        return false;
    }
    Writer w{options.out, {}};
    // No file is written into these folders, so Writer would not create them.
    for (const char* dir : {"C:\\TEMP", "C:\\APPS", "C:\\WINDOWS\\SYSTEM"})
        std::filesystem::create_directories(HostPath(options.out, dir), ec);

    for (const DemoProgram& program : ProgramList) {
        std::vector<nemodule::IconGroup> groups;
        for (const DemoIconGroup& g : program.groups) {
            std::vector<nemodule::IconImage> images;
            // The images keep their order from the table, which matters for CLOCK.EXE with its
            // monochrome image first.
            for (const DemoImage& image : g.images) images.push_back(Image(image));
            groups.push_back(nemodule::MakeGroup(g.name, std::move(images)));
        }
        nemodule::BuildOptions build;
        build.moduleName = program.groups[0].name;
        w.bytes(program.dosPath, nemodule::BuildNeModule(groups, build));
    }

    for (const DemoGroup& group : GroupList) {
        grpfile::Group g;
        g.title = group.title;
        int n = 0;
        for (const DemoGroupItem& item : group.items) {
            grpfile::GroupItem gi = grpfile::MakeItem(item.name, item.command);
            // Five icons to a row, 72 apart across and 64 down. The seventh item of Accessories (n
            // = 6) lands at x = 40 + 72 = 112 and y = 30 + 64 = 94.
            gi.x = static_cast<int16_t>(40 + 72 * (n % 5));
            gi.y = static_cast<int16_t>(30 + 64 * (n / 5));
            GroupPlanes(item.picture, gi.andPlane, gi.xorPlane);
            g.items.push_back(std::move(gi));
            ++n;
        }
        w.bytes(group.dosPath, grpfile::BuildGroupFile(g));
    }

    WriteProfiles(w);
    WriteDocuments(w);
    WriteTumbrel(w, options.tumbrel);
    // The script lies beside the "c" folder, not in it, so it cannot go through Writer, which
    // places everything below "c". After an earlier failure it is not written and the first
    // message stands.
    if (w.error.empty()) {
        std::ofstream script(options.out / "script.txt", std::ios::binary | std::ios::trunc);
        script << Script(options.tumbrel);
        if (!script) w.error = "cannot write the script";
    }
    error = w.error;
    return error.empty();
}

}  // namespace demogen
