// Writes small valid inputs for the fuzz harnesses: fuzz_seeds <dir> makes <dir>/<harness>/
// with NE programs, group files, Tumbrel folders and icon files, profiles and scripts.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host/journal.h"
#include "tools/grpfile/grpfile.h"
#include "tools/nemodule/nemodule.h"
#include "tools/tumbrelfiles/tumbrelfiles.h"

namespace tf = tumbrelfiles;

namespace {

// Empty until main sets it from its argument, and Seed joins every path to it, so no Seed call may
// come before that assignment: the folders would land in the current directory.
std::filesystem::path g_dir;

// Truncates, so running the tool again over the same folder replaces its seeds, and two seeds of
// one harness need different names or the later one wins. Binary mode keeps line ends and zero
// bytes exactly as given.
void Seed(const std::string& harness, const std::string& name, const std::string& bytes) {
    const std::filesystem::path folder = g_dir / harness;
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Copies by range, not through a C string, so the zero bytes inside a built file survive.
std::string Str(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds <dir>\n");
        return 2;
    }
    g_dir = argv[1];

    // NE programs, behind the icon-number byte.
    using nemodule::MakeGroup;
    // One module serves two seeds. The harness takes the first byte & 3 as the icon number, so \0
    // asks for icon 0 and \2 for icon 2 of the same bytes.
    const std::string three = Str(nemodule::BuildNeModule(
        {MakeGroup("ZEZIZEDO", {nemodule::Make16ColorImage(1), nemodule::MakeMonoImage(2)}),
         MakeGroup("", {nemodule::MakeIconImage(16, 16, 8, 3)}),
         MakeGroup("", {nemodule::WithCoreHeader(nemodule::Make16ColorImage(4))})}));
    Seed("exeicon", "three", std::string(1, '\0') + three);
    Seed("exeicon", "three-2", std::string(1, '\2') + three);
    nemodule::BuildOptions options;
    options.imagesFirst = true;
    options.otherTypes = {0x8002, 0x8006};
    // NE resource offsets count in units of 1 << shift, here 1 << 9 = 512 bytes.
    options.alignShift = 9;
    Seed("exeicon", "options", std::string(1, '\1') +
                                   Str(nemodule::BuildNeModule(
                                       {MakeGroup("", {nemodule::MakeMonoImage(5)})}, options)));

    // Group files.
    grpfile::Group group{"Accessories",
                         {grpfile::MakeItem("Notepad", "C:\\WINDOWS\\NOTEPAD.EXE"),
                          grpfile::MakeItem("Read Me", "NOTEPAD.EXE README.TXT"),
                          grpfile::MakeItem("Old Work", "C:\\OLD\\WORK.FL0")},
                         0};
    // Filled by the build on the next line. The CGA variant below uses these record offsets on a
    // second build, which holds only because both are built from the same group.
    grpfile::Layout layout;
    Seed("groupconv", "accessories", Str(grpfile::BuildGroupFile(group, &layout)));
    // A CGA group: 32x16 icons, so bytes 6 to 9 of each item record read 0C 00 40 00.
    std::vector<uint8_t> cga = grpfile::BuildGroupFile(group);
    for (size_t at : layout.items) cga[at + 8] = 0x40;
    // Has to follow the last byte edit, since the checksum made by the build no longer fits the
    // changed records.
    grpfile::FixChecksum(cga);
    Seed("groupconv", "cga", Str(cga));
    Seed("groupconv", "empty", Str(grpfile::BuildGroupFile({"", {}, 0})));

    // Tumbrel folders (first byte: the mode) and icon files.
    const std::string text = tf::TextFolder(
        "Main", "G", 420, 230,
        {{"C:\\APPS\\CALC.EXE", "Calc", 9, "99"}, {"C:\\OLD\\WORK.FL0", "Work", 199, "x"}});
    // The same folder text goes in under modes 0 and 1, so both readers start from identical
    // content.
    Seed("tumbrel", "text102", std::string(1, '\0') + text);
    Seed("tumbrel", "text103", std::string(1, '\1') + text);
    const tf::Header header;
    const std::vector<tf::Item> items = {{"Calc", "c:\\apps\\calc.exe", "NIL", {9, 0, 0, 0}, 0},
                                         {"Sub", "C:\\OLD\\SUB.FL0", "NIL", {-1, 0, 0, 0}, 0},
                                         {"Doc", "readme.txt", "NIL", {-1, 0, 0, 0}, 0}};
    Seed("tumbrel", "folder33", std::string(1, '\2') + tf::Folder33(header, items));
    std::vector<tf::Item34> items34;
    // Wraps the very items of the older folder format, with the added part left empty, so the two
    // seeds differ by format and not by content.
    for (const tf::Item& item : items) items34.push_back({item, {}});
    Seed("tumbrel", "folder34", std::string(1, '\3') + tf::Folder34(header, items34));
    const std::string icons =
        tf::IconFile({tf::ColourRecord(1), tf::MonoRecord(2), tf::ColourRecord(3)});
    Seed("tumbrel", "icf-9", std::string("\4\x09\xa0", 3) + icons);
    Seed("tumbrel", "icf-ext", std::string("\4\xff\xa1", 3) + icons);

    // The second byte repeats v, so system0, system1 and system2 pair the bytes 0, 1 and 2 with
    // versions 3.2, 3.3 and 3.4.
    for (int v = 0; v < 3; ++v) {
        tf::Ini ini;
        ini.path = "C:\\OLD\\";
        ini.version = v == 0 ? "3.2" : v == 1 ? "3.3" : "3.4";
        ini.folders = {{"Main", "MAIN.FL0"}, {"Work", "WORK.FL0"}, {"Bad", "..\\X.FL0"}};
        tf::SetIconNames(ini, {"dos", "xcalc"});
        ini.extensions = {{"txt", "9"}};
        Seed("tumbrel", "system" + std::to_string(v),
             std::string(1, '\5') + std::string(1, static_cast<char>(v)) + tf::IniText(ini));
    }

    // Folder files for trkdump.
    Seed("trkdump", "folder34", tf::Folder34(header, items34));
    Seed("trkdump", "header", tf::HeaderBytes(header));

    // Profiles.
    Seed("profile", "plain",
         std::string("Groups\0Group2\0NEW\0", 18) +
             "[Settings]\r\nMinOnRun=1\r\n\r\n[Groups]\r\nGroup1=C:\\WINDOWS\\A.GRP\r\n");
    // The length 8 is needed because a string made from the bare literal would end at its first
    // zero byte. Section "new" is not in the file, so the write has to add it, after a last line
    // that has no line end. [a] and [A] differ only in case.
    Seed("profile", "lf", std::string("new\0k\0v\0", 8) + "; c\n[a]\nk = 12\n[A]\nk=3\n[b]\n  x=y");

    // AUTOEXEC.BAT and DOS paths.
    Seed("hostpaths", "paths",
         std::string("@ECHO OFF\r\nPATH C:\\WINDOWS;C:\\APPS;D:\\\r\nSET PATH=%PATH%;C:\\DOS\r\n") +
             std::string(1, '\0') + "win.ini" + std::string(1, '\0') + "C:\\APPS\\CALC.EXE" +
             std::string(1, '\0') + "..\\..\\x" + std::string(1, '\0') + "c:apps\\calc.exe");

    // Scripts.
    Seed("script", "actions",
         "# a script\nset 100 C:\\TROSK\nclick 1\nkey enter\nkey esc\nclose\nanswer yes\nanswer no\n"
         "answer ok\nanswer cancel\nanswer retry\n\nbogus line\n");

    // Journals and history entries, as the program writes them, in the first version, and
    // as bodies the harnesses seal.
    host::Journal run;
    run.id = "00000000000000000007";
    run.time = "2020-01-01 00:00:00";
    run.home = 'C';
    // Each drive a step names needs an entry here: the harness aborts on a parsed step whose drive
    // has no folder.
    run.folders = {{'C', "/x/c"}, {'D', "/x/d"}};
    run.stages = {{'C', "stage"}, {'D', "stage-1-2"}};
    // Derives the DOS name from drive and path, so the two cannot disagree: 'C' and "TROSK" give
    // C:\TROSK.
    auto step = [](host::JournalStep::Kind kind, char drive, std::string path, std::string staged,
                   std::string entries, std::string keep, std::string aside, bool fresh) {
        host::JournalStep made;
        made.kind = kind;
        made.drive = drive;
        made.path = path;
        made.dos = std::string(1, drive) + ":\\" + path;
        made.staged = staged;
        made.entries = entries;
        made.keep = keep;
        made.aside = aside;
        made.fresh = fresh;
        return made;
    };
    using Step = host::JournalStep;
    // The directory comes before the file put into it. The last path holds a space, which also
    // separates the fields of a journal line, so it must still come back as one field.
    run.steps = {step(Step::MakeDirectory, 'C', "TROSK", "", "", "", "", false),
                 step(Step::PutFile, 'C', "TROSK/MAIN.FL1", "TROSK/MAIN.FL1", "", "o000001", "", true),
                 step(Step::PutProfile, 'C', "WINDOWS/WIN.INI", "WINDOWS/WIN.INI", ".e000001", "o000002", "", false),
                 step(Step::PutFile, 'D', "A B/%X.DAT", "A B/%X.DAT", "", "o000003", "", false)};
    const std::string runText = host::FormatJournal(run);
    Seed("journal", "run", runText);
    // Cut before the checksum line, which the harness then adds itself. rfind finds the last "sum
    // ", so the same letters earlier in the text would not shorten the body.
    Seed("journal", "body", runText.substr(0, runText.rfind("sum ")));
    host::Journal undo = run;
    undo.undo = true;
    undo.rollback = true;
    undo.stages.clear();
    // The C: steps of the run in reverse: the profile comes back from the name it was kept under,
    // o000002, and the file goes before its directory, which can only be removed once empty.
    undo.steps = {step(Step::RestoreFile, 'C', "WINDOWS/WIN.INI", "", "", "o000002", "a000001", false),
                  step(Step::RemoveFile, 'C', "TROSK/MAIN.FL1", "", "", "", "a000002", false),
                  step(Step::RemoveDirectory, 'C', "TROSK", "", "", "", "", false)};
    Seed("journal", "undo", host::FormatJournal(undo));
    // Written out by hand, with no checksum line before its end line.
    Seed("journal", "old", "TRKSETUP JOURNAL 1\nid 1\nkind run\nstate commit\ntime -\nhome C\n"
                           "folder C /x/c\nstage C stage\nstep mkdir C X - - - - - old\n"
                           "step put C X/Y.DAT C:\\X\\Y.DAT X/Y.DAT - o1 - fresh\nend\n");

    host::History history;
    history.id = "00000000000000000007";
    history.time = "2020-01-01 00:00:00";
    history.folders = {{'C', "/x/c"}, {'D', "/x/d"}};
    auto entry = [](host::HistoryEntry::Kind kind, char drive, std::string path, std::string keep) {
        host::HistoryEntry made;
        made.kind = kind;
        made.drive = drive;
        made.path = path;
        made.dos = std::string(1, drive) + ":\\" + path;
        made.keep = keep;
        made.ino = 1234;
        made.size = 56;
        // Too large for 32 bits and not a whole number of seconds, so a reader that cut or rounded
        // the time would fail the harness's comparison.
        made.mtimeNs = 1600000000123456789LL;
        return made;
    };
    using Entry = host::HistoryEntry;
    // Only the changed file names a kept copy; the new file and the new directory replaced
    // nothing.
    history.entries = {entry(Entry::Directory, 'C', "TROSK", ""), entry(Entry::NewFile, 'C', "TROSK/MAIN.FL1", ""),
                       entry(Entry::ChangedFile, 'D', "WINDOWS/WIN.INI", "o000002")};
    const std::string historyText = host::FormatHistory(history);
    Seed("history", "run", historyText);
    Seed("history", "body", historyText.substr(0, historyText.rfind("sum ")));
    // The last number is negative, so the reader meets a sign as well as digits.
    Seed("history", "old", "TRKSETUP RUN 1\nid 1\ntime -\nfolder C /x/c\n"
                           "changed C WINDOWS/WIN.INI C:\\WINDOWS\\WIN.INI o1 12 34 -5\nend\n");

    // Planted state areas: a flags byte (1: seal the journal, 2: seal the history, 4: an
    // empty journal too, 8: --force), the journal, the history entry, the plan.
    const std::string z(1, '\0');
    // @C becomes the temporary drive's path only inside the harness. The checksum must cover that
    // final text, so it cannot be written here and flag 1 has it added after the replacement.
    const std::string head = "TRKSETUP JOURNAL 2\nid 00000000000000000007\nkind run\nstate commit\ntime -\n"
                             "home C\nfolder C @C\nstage C stage\n";
    const std::string putWinIni = "step put C WINDOWS/WIN.INI C:\\WINDOWS\\WIN.INI WINDOWS/WIN.INI - o000001 - old\n";
    // The two zero bytes in a row leave the history piece empty, so no entry is written. The
    // sentinel has its own o000001, so keeping the old WIN.INI through the link would change that
    // file and show in the snapshot.
    Seed("statearea", "undo-link", std::string(1, '\1') + head + putWinIni + z + z +
                                       "file a/stage/WINDOWS/WIN.INI [windows]\nlink a/undo @S\n");
    // Here a/undo is made as a real folder on the way to the leaf, and only the run's own folder
    // below it is the link.
    Seed("statearea", "undo-id-link", std::string(1, '\1') + head + putWinIni + z + z +
                                          "file a/stage/WINDOWS/WIN.INI [windows]\n"
                                          "link a/undo/00000000000000000007 @S\n");
    // No staged file is planted: the sentinel's WINDOWS/WIN.INI stands where the step expects one,
    // and moving it out would be noticed.
    Seed("statearea", "stage-link", std::string(1, '\1') + head + putWinIni + z + z + "link a/stage @S\n");
    // A relative link target counts from the folder holding the link. From c/.trksetup, the first
    // ".." is c and the second the install root, where the sentinel lies.
    Seed("statearea", "history-undo-link",
         std::string(1, '\2') + z +
             "TRKSETUP RUN 2\nid 00000000000000000007\ntime -\nfolder C @C\n"
             "changed C WINDOWS/WIN.INI C:\\WINDOWS\\WIN.INI o000001 0 0 0\n"
             "new C WINDOWS/SYSTEM.INI C:\\WINDOWS\\SYSTEM.INI - 0 0 0\n" +
             z + "link a/undo ../../sentinel\n");
    // '\12' is octal, 10 in decimal, so flags 8 and 2: force the undo and seal the history.
    // Through the link, LINK/o000001 is the sentinel's file, which removing the "new" file must
    // not reach.
    Seed("statearea", "history-folder-link",
         std::string(1, '\12') + z +
             "TRKSETUP RUN 2\nid 00000000000000000007\ntime -\nfolder C @C\ndir C LINK C:\\LINK - 0 0 0\n"
             "new C LINK/o000001 C:\\LINK\\O000001 - 0 0 0\n" +
             z + "link c/LINK @S\n");
    // With both pieces empty and no flags the harness writes no files over these names, so the
    // pipes stay. A plain blocking open of a pipe for reading waits for a writer, which would show
    // as a hang.
    Seed("statearea", "fifos", std::string(1, '\0') + z + z + "fifo a/journal\nfifo a/history/00000000000000000007\n");
    // Neither piece is sealed, so both stop short of their end lines. The history gives no id, so
    // the harness files it under its default one.
    Seed("statearea", "broken", std::string(1, '\4') + "TRKSETUP JOURNAL 2\nid 1\n" + z + "TRKSETUP RUN 2\n" + z);

    // What mdir and mattrib print of an image, and a cache's manifest.
    Seed("imagelisting", "empty",
         " Volume in drive : has no label\nDirectory for ::/\n\nNo files\n"
         "                          1 457 664 bytes free\n");
    // Names a host path must not be joined with: one that climbs with "..", and one with a zero
    // byte inside, added as a separate string because the literal would end there.
    Seed("imagelisting", "climbing",
         std::string("Directory for ::/\n\nXY       TXT        12 2026-12-20  10:02  ../../../x/y\n"
                     "AB       TXT         0 2026-12-20  10:02  a") +
             std::string(1, '\0') + "b\n[A]      TXT         3 2026-12-20  10:02 \n");
    // The file's two paths differ in case, so a reader that mixed up the 8.3 name and the shown
    // name would give a different entry.
    Seed("imagelisting", "manifest",
         "trksetup image manifest 1\nimage 1 2 3 4\noffset 0\nd 16 0 0 0 WINDOWS WINDOWS\n"
         "f 32 7 12 99 WINDOWS/WIN.INI WINDOWS/win.ini\n");
    return 0;
}
