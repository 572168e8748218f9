/*
 * Builds a synthetic Windows installation on disk and puts it back after a run. Generate makes the
 * directories, copies the distribution files, then writes programs, profiles and group files
 * through one Writer that remembers its first failure, so the result is tested once near the end.
 * What WriteProgram learns about each icon image travels in ProgramFile into the manifest's item
 * lines. Generate finally copies the profiles into pristine/, and Reset depends on those copies,
 * so it has to come after a successful Generate.
 */
#include "tools/bench/benchgen.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <vector>

#include "task/records.h"
#include "tools/grpfile/grpfile.h"
#include "tools/nemodule/nemodule.h"
#include "tools/tumbrelfiles/tumbrelfiles.h"

namespace benchgen {

namespace fs = std::filesystem;

namespace {

// The number of programs written and the modulus by which the desk's items choose among them, so
// names run from P00 to P63. Seeds are p + 1, which has to fit a uint8_t.
constexpr int ProgramCount = 64;
// Generate saves these and Reset restores them, both passing over a name that does not exist:
// TUMBREL.INI is written only with a Tumbrel desk.
const char* const Profiles[] = {"WIN.INI", "SYSTEM.INI", "PROGMAN.INI", "ZEZIZEDO.INI",
                                "TUMBREL.INI"};

// The format must take exactly one int. Text beyond 63 characters is cut; the longest format here,
// the font line of WinIni, gives 61 with an eight-digit number.
std::string Numbered(const char* format, int n) {
    char text[64];
    std::snprintf(text, sizeof text, format, n);
    return text;
}

// Where one program's icon image lies, for the floor program.
struct ProgramFile {
    std::string dosPath;
    fs::path host;
    uint32_t imageOffset = 0;
    size_t imageSize = 0;
};

// Keeps the first error and turns every later write into a no-op, so callers can ignore the
// results and Generate tests error once after the last write.
struct Writer {
    std::string error;

    bool bytes(const fs::path& file, const std::vector<uint8_t>& data) {
        if (error.empty() && !nemodule::WriteBytes(file.string(), data))
            error = "cannot write " + file.string();
        return error.empty();
    }
    bool text(const fs::path& file, const std::string& data) {
        return bytes(file, std::vector<uint8_t>(data.begin(), data.end()));
    }
};

// Ends each line with CR LF, the last one too, so results can be joined directly; an empty string
// gives a blank line.
std::string Lines(std::initializer_list<const char*> lines) {
    std::string out;
    for (const char* line : lines) (out += line) += "\r\n";
    return out;
}

ProgramFile WriteProgram(Writer& w, const fs::path& c, const std::string& name, uint8_t seed,
                         bool hugeGroup) {
    ProgramFile program;
    program.dosPath = "C:\\PROGS\\" + name + ".EXE";
    program.host = c / "PROGS" / (name + ".EXE");
    nemodule::IconGroup group = nemodule::MakeGroup(name, {nemodule::Make16ColorImage(seed)});
    // Only the count is raised; the group still holds one image. The claimed entries take 65535 *
    // 14 = 917,490 bytes after the 6-byte header, and the resize below extends the file to cover
    // them without ever shortening it.
    if (hugeGroup) group.idCount = 65535;
    nemodule::BuildOptions options;
    options.moduleName = name;
    nemodule::Layout layout;
    std::vector<uint8_t> bytes = nemodule::BuildNeModule({group}, options, &layout);
    // The claimed entries lie in the file (the image, then zeros), so that a reader
    // that checks the claim against the file's length must still judge them all.
    if (hugeGroup && !layout.groupDirectories.empty())
        bytes.resize(std::max(bytes.size(), layout.groupDirectories[0] + 6 + size_t{65535} * 14), 0);
    w.bytes(program.host, bytes);
    // The offset comes from the layout BuildNeModule filled in and counts from the start of the
    // file, as the floor program hands it to pread.
    program.imageOffset = layout.imageOffsets.empty() ? 0 : layout.imageOffsets[0];
    program.imageSize = group.images[0].bytes.size();
    return program;
}

// win.ini as a Windows 3.1 installation has it; padding lines go between [Desktop] and
// [Extensions], so that the setup's write to [Extensions] lies behind them.
std::string WinIni(size_t atLeast) {
    std::string out = Lines({"[windows]", "spooler=yes", "load=", "run=", "Beep=yes",
                             "Programs=com exe bat pif", "Documents=", "", "[Desktop]",
                             "Pattern=(None)", "Wallpaper=(None)", "TileWallpaper=0", ""});
    const std::string tail = Lines({"[Extensions]", "txt=notepad.exe ^.txt",
                                    "ini=notepad.exe ^.ini", "wri=write.exe ^.wri", "",
                                    "[intl]", "sCountry=United States", "iCountry=1"});
    // The tail is counted before it is appended, so the result reaches atLeast without being cut
    // to it. Font lines are 61 bytes, so the excess is at most 62 bytes, the closing blank line
    // included. With atLeast 0 nothing is added.
    if (out.size() + tail.size() < atLeast) {
        out += "[Fonts]\r\n";
        for (int n = 0; out.size() + tail.size() < atLeast; ++n)
            out += Numbered("Bench Font %08d (TrueType)=BENCHFNT.FOT padding padding\r\n", n);
        out += "\r\n";
    }
    return out + tail;
}

// Writes the folder files first and TUMBREL.INI last, because the loop collects the folder entries
// that the profile lists.
void WriteTumbrel(Writer& w, const fs::path& c, const Shape& shape) {
    tumbrelfiles::Ini ini;
    ini.path = "C:\\TUMBREL\\";
    ini.version = "3.2a";
    std::vector<std::string> names = {"dos", "folder", "disk", "doc",
                                      "calc", "print", "clock", "trash"};
    std::vector<std::string> records;
    // Adds one name and one colour record per program in the same pass, which keeps the two lists
    // in step; the eight names before them have no record here.
    for (int p = 0; p < ProgramCount; ++p) {
        names.push_back(Numbered("Pp%02d", p));
        records.push_back(tumbrelfiles::ColourRecord(static_cast<uint8_t>(p + 1)));
    }
    tumbrelfiles::SetIconNames(ini, names);
    for (int f = 0; f < shape.tumbrelFolders; ++f) {
        const std::string file = Numbered("F%03d.FL0", f);
        ini.folders.emplace_back(Numbered("Folder%03d", f), file);
        // The first item links to the next folder, the others are programs.
        std::vector<tumbrelfiles::TextItem> items;
        // Links form a ring: with 3 folders F002 leads back to F000, and a single folder links to
        // itself. Programs shift by one per folder, so item 5 of folder 60 is (60 + 5) % 64, P01.
        for (int i = 0; i < shape.tumbrelItems; ++i) {
            if (i == 0)
                items.push_back({"C:\\TUMBREL\\" + Numbered("F%03d.FL0", (f + 1) % shape.tumbrelFolders),
                                 "Next", 1, "99"});
            else
                items.push_back({Numbered("C:\\PROGS\\P%02d.EXE", (f + i) % ProgramCount),
                                 Numbered("Item %d", i), 199, "99"});
        }
        w.text(c / "TUMBREL" / file,
               tumbrelfiles::TextFolder(Numbered("Folder %03d", f), "G", 10, 20, items));
    }
    w.text(c / "TUMBREL" / "TUMBREL.ICF", tumbrelfiles::IconFile(records));
    w.text(c / "WINDOWS" / "TUMBREL.INI", tumbrelfiles::IniText(ini));
}

// The user keeps the defaults, but with a Tumbrel desk converts that alone (its version
// chosen as 3.1 to 3.2a) and not the groups; without one the Tumbrel option is disabled.
std::string Script(const Shape& shape) {
    // The path must agree with Installation::dataDir(), which Reset removes; otherwise the next
    // run would find the old data directory.
    std::string s = "set 116 C:\\TROSK\n";
    if (shape.tumbrel)
        s += "click 113\nkey enter\nclick 102\nkey enter\n";
    else
        s += "key enter\n";
    return s + "answer ok\nanswer ok\n";
}

// Overwriting is needed by Reset, which copies over profiles that are still there. The error text
// is touched only on failure.
bool CopyFile(const fs::path& from, const fs::path& to, std::string& error) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) error = "cannot copy " + from.string() + " to " + to.string() + ": " + ec.message();
    return !ec;
}

}  // namespace

bool Generate(const fs::path& root, const Shape& shape, const fs::path& distDir,
              Installation& out, std::string& error) {
    std::error_code ec;
    // An absent root passes. One that cannot be listed is refused too, since is_empty then returns
    // false.
    if (fs::exists(root, ec) && !fs::is_empty(root, ec)) {
        error = root.string() + " is not empty";
        return false;
    }
    // Set before anything is written, as the paths below come from it. A later failure leaves the
    // partial tree in place, and the same root is then refused as not empty.
    out = Installation{root, shape};
    const fs::path c = out.c();
    for (const fs::path& dir : {c / "WINDOWS", c / "PROGS", c / "GROUPS", c / "TUMBREL",
                                out.a(), out.floorOut(), root / "pristine"}) {
        fs::create_directories(dir, ec);
        if (ec) {
            error = "cannot make " + dir.string() + ": " + ec.message();
            return false;
        }
    }
    // Copies one level only: a subdirectory in distDir makes copy_file fail. If distDir cannot be
    // opened the loop does not run and ec is reported below, as is an empty distDir.
    for (const auto& entry : fs::directory_iterator(distDir, ec))
        if (!CopyFile(entry.path(), out.a() / entry.path().filename(), error)) return false;
    if (ec || fs::is_empty(out.a())) {
        error = "no distribution files in " + distDir.string();
        return false;
    }

    Writer w;
    std::vector<ProgramFile> programs;
    // With the huge group there is a single program, and the modulo over programs.size() below
    // gives it to every item.
    if (shape.hugeIconGroup)
        programs.push_back(WriteProgram(w, c, "HUGE", 1, true));
    else
        for (int p = 0; p < ProgramCount; ++p)
            programs.push_back(WriteProgram(w, c, Numbered("P%02d", p), static_cast<uint8_t>(p + 1), false));

    // The shell's own files: its program (its picture and the generic item icon), its
    // profile and its help file.
    w.bytes(c / "WINDOWS" / "ZEZIZEDO.EXE",
            nemodule::BuildNeModule({nemodule::MakeGroup("ZEZIZEDO", {nemodule::Make16ColorImage(200)}),
                                     nemodule::MakeGroup("ITEM", {nemodule::Make16ColorImage(201)})}));
    w.text(c / "WINDOWS" / "ZEZIZEDO.INI", Lines({"[Trosk Manager]", "Window=40 30 600 420"}));
    std::vector<uint8_t> help(512, 0);  // the magic number of a help file, then nothing
    help[0] = 0x3F;
    help[1] = 0x5F;
    help[2] = 0x03;
    w.bytes(c / "WINDOWS" / "ZEZIZEDO.HLP", help);
    w.text(c / "AUTOEXEC.BAT", Lines({"@ECHO OFF", "PATH C:\\WINDOWS;C:\\PROGS"}));
    w.text(c / "WINDOWS" / "WIN.INI", WinIni(shape.winIniBytes));
    w.text(c / "WINDOWS" / "SYSTEM.INI",
           Lines({"[boot]", "shell=progman.exe", "system.drv=system.drv", "display.drv=vga.drv",
                  "", "[386Enh]", "mouse=*vmd", "keyboard=*vkd"}));

    // [Groups] must come last, because the loop appends its entries to the end of this text. They
    // count from 1 and the files from 0: Group1 is G00000.GRP.
    std::string progman = Lines({"[Settings]", "Window=60 28 565 388 1", "SaveSettings=1", "",
                                 "[Groups]"});
    std::string manifest;
    for (int g = 0; g < shape.groups; ++g) {
        const std::string name = Numbered("G%05d.GRP", g);
        progman += Numbered("Group%d=", g + 1) + "C:\\GROUPS\\" + name + "\r\n";
        grpfile::Group group;
        group.title = Numbered("Group %05d", g);
        const fs::path groupFile = c / "GROUPS" / name;
        manifest += "G\t" + groupFile.string() + "\t" +
                    (out.floorOut() / Numbered("fld%05d.fl1", g)).string() + "\n";
        for (int i = 0; i < shape.itemsPerGroup; ++i) {
            // Each group starts one program further on: with 64 programs, item 63 of group 1 wraps
            // to P00.
            const ProgramFile& program = programs[static_cast<size_t>(g + i) % programs.size()];
            grpfile::GroupItem item = grpfile::MakeItem(Numbered("Item %d", i), program.dosPath);
            // Places the items in rows of eight: item 9 lies at x = 40 + 72 = 112, y = 30 + 64 =
            // 94.
            item.x = static_cast<int16_t>(40 + 72 * (i % 8));
            item.y = static_cast<int16_t>(30 + 64 * (i / 8));
            group.items.push_back(std::move(item));
            manifest += "I\t" + program.host.string() + "\t" + std::to_string(program.imageOffset) +
                        "\t" + std::to_string(program.imageSize) + "\n";
        }
        w.bytes(groupFile, grpfile::BuildGroupFile(group));
    }
    w.text(c / "WINDOWS" / "PROGMAN.INI", progman);
    if (shape.tumbrel) WriteTumbrel(w, c, shape);
    w.text(out.manifest(), manifest);
    w.text(out.script(), Script(shape));
    // Tested before the profiles are saved, because the exists test below would silently pass over
    // one that was not written.
    error = w.error;
    if (!error.empty()) return false;
    for (const char* profile : Profiles) {
        const fs::path file = c / "WINDOWS" / profile;
        if (fs::exists(file) && !CopyFile(file, root / "pristine" / profile, error)) return false;
    }
    return true;
}

// Removing a directory that is absent is no error, so this also works before the first run. Only
// the profiles are restored; other files keep what a run did to them.
bool Reset(const Installation& installation, std::string& error) {
    std::error_code ec;
    for (const fs::path& dir : {installation.dataDir(), installation.floorOut()}) {
        fs::remove_all(dir, ec);
        if (ec) {
            error = "cannot remove " + dir.string() + ": " + ec.message();
            return false;
        }
    }
    // Made again because the floor program creates files but no directories, and it opens them
    // with O_EXCL, so old ones must be gone.
    fs::create_directories(installation.floorOut(), ec);
    for (const char* profile : Profiles) {
        const fs::path saved = installation.root / "pristine" / profile;
        if (fs::exists(saved) &&
            !CopyFile(saved, installation.c() / "WINDOWS" / profile, error))
            return false;
    }
    return true;
}

// For 2 groups of 50 items this is 2 headers plus 100 item records.
size_t ExpectedGroupFolderBytes(const Installation& installation) {
    const size_t groups = static_cast<size_t>(installation.shape.groups);
    return groups * FolderHeaderSize +
           static_cast<size_t>(installation.items()) * FolderItemRecordSize;
}

}  // namespace benchgen
