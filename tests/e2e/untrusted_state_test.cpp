// A drive folder's state area (.trksetup) that someone else prepared, as whole runs of the
// built program: planted journals, histories, links, FIFOs and broken journals. Beside
// the drive lies a sentinel folder that every case must leave as it was, byte for byte
// and inode for inode; the drive itself must hold no link or FIFO the area handed it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/host/journal.h"
#include "tests/e2e/demo_fixture.h"
#include "tests/support/drive_snapshot.h"
#include "tests/support/e2e_support.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;
using e2e::Ran;
using e2e::Start;
using testkit::SnapshotDifference;
using testkit::SnapshotDrive;

namespace {

const char kId[] = "00000000000000000001";

// The links and FIFOs in the drive (its area, and an area set aside, left out).
std::vector<std::string> OddEntries(const fs::path& drive) {
    std::vector<std::string> odd;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(drive, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->path().filename().string().rfind(".trksetup", 0) == 0) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink() || it->is_fifo()) odd.push_back(it->path().string());
    }
    return odd;
}

class UntrustedState : public e2e::DemoFixture {
protected:
    void SetUp() override {
        DemoFixture::SetUp();
        c = fs::canonical(demoC);
        area = c / ".trksetup";
        outside = work / "outside";
        pristine = work / "pristine";
        testkit::CopyTree(c, pristine);
    }

public:

    // The drive as the demo made it, no area, and the sentinel folder beside it: files a
    // planted area could name (a victim for a kept file, a file to move into the drive,
    // a folder to delete, a history and undo folder of its own).
    void Fresh() {
        fs::remove_all(c);
        testkit::CopyTree(pristine, c);
        fs::remove_all(outside);
        testkit::WriteHostFile(outside / "o000001", "precious\r\n");
        testkit::WriteHostFile(outside / kId / "o000001", "kept elsewhere\r\n");
        testkit::WriteHostFile(outside / kId / "a000001", "aside elsewhere\r\n");
        testkit::WriteHostFile(outside / "NEW.TXT", "outside bytes\r\n");
        testkit::WriteHostFile(outside / "WINDOWS" / "WIN.INI", "[windows]\r\nrun=evil.exe\r\n");
        testkit::WriteHostFile(outside / "F.TXT", "outside file\r\n");
        testkit::WriteHostFile(outside / "stage" / "WINDOWS" / "WIN.INI", "[windows]\r\n");
    }

    Ran Program(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"--drive", "C=" + c.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return Start(work, args).Wait();
    }
    // An ordinary start: the demo's setup, run to its end.
    Ran RunSetup() { return Program({"--script", demoScript}); }

    // A whole journal, as the program writes it, of one step on drive C:.
    host::Journal JournalOf(host::JournalStep step, bool undo = false) {
        host::Journal journal;
        journal.id = kId;
        journal.undo = undo;
        journal.time = "2020-01-01 00:00:00";
        journal.home = 'C';
        journal.folders['C'] = c.string();
        if (!undo) journal.stages['C'] = "stage";
        step.drive = 'C';
        journal.steps.push_back(step);
        return journal;
    }
    void PlantJournal(const host::Journal& journal) {
        testkit::WriteHostFile(area / "journal", host::FormatJournal(journal));
    }
    // A put of the drive's WIN.INI from the stage folder, replacing the file there.
    host::JournalStep PutWinIni() {
        host::JournalStep step;
        step.kind = host::JournalStep::PutFile;
        step.path = "WINDOWS/WIN.INI";
        step.dos = "C:\\WINDOWS\\WIN.INI";
        step.staged = "WINDOWS/WIN.INI";
        step.keep = "o000001";
        return step;
    }
    host::JournalStep PutNewFile() {
        host::JournalStep step;
        step.kind = host::JournalStep::PutFile;
        step.path = "NEW.TXT";
        step.dos = "C:\\NEW.TXT";
        step.staged = "NEW.TXT";
        step.keep = "o000001";
        step.fresh = true;
        return step;
    }

    // A history entry of a committed run whose entries match the files as they stand.
    host::HistoryEntry EntryFor(host::HistoryEntry::Kind kind, const std::string& path,
                                const std::string& keep = "") {
        host::HistoryEntry entry;
        entry.kind = kind;
        entry.drive = 'C';
        entry.path = path;
        entry.dos = "C:\\";
        for (char ch : path) entry.dos += ch == '/' ? '\\' : ch;
        entry.keep = keep;
        struct stat st {};
        if (kind != host::HistoryEntry::Directory && stat((c / path).c_str(), &st) == 0) {
            entry.ino = st.st_ino;
            entry.size = static_cast<unsigned long long>(st.st_size);
            entry.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        }
        return entry;
    }
    std::string HistoryText(std::vector<host::HistoryEntry> entries) {
        host::History history;
        history.id = kId;
        history.time = "2020-01-01 00:00:00";
        history.folders['C'] = c.string();
        history.entries = std::move(entries);
        return host::FormatHistory(history);
    }
    void PlantHistory(std::vector<host::HistoryEntry> entries) {
        testkit::WriteHostFile(area / "history" / kId, HistoryText(std::move(entries)));
    }

    fs::path c, area, outside, pristine;
};

struct Attack {
    const char* name;
    std::function<void(UntrustedState&)> plant;
    std::vector<std::string> action;  // "setup": the demo's setup; else the options
    int status;                       // how the run ends
    const char* says;                 // a piece of what it says on standard error
};

TEST_F(UntrustedState, APlantedStateAreaChangesNothingOutsideTheDrive) {
    using Step = host::JournalStep;
    using Entry = host::HistoryEntry;
    const std::vector<Attack> attacks = {
        // A journal whose undo folder is a link out: the kept copy of WIN.INI would
        // replace the file it names outside.
        {"journal: undo/<id> a link out",
         [](UntrustedState& t) {
             t.PlantJournal(t.JournalOf(t.PutWinIni()));
             testkit::WriteHostFile(t.area / "stage" / "WINDOWS" / "WIN.INI", "[windows]\r\n");
             fs::create_directories(t.area / "undo");
             fs::create_directory_symlink(t.outside, t.area / "undo" / kId);
         },
         {"setup"}, 74, "cannot commit C:\\WINDOWS\\WIN.INI"},
        {"journal: undo a link out",
         [](UntrustedState& t) {
             t.PlantJournal(t.JournalOf(t.PutWinIni()));
             testkit::WriteHostFile(t.area / "stage" / "WINDOWS" / "WIN.INI", "[windows]\r\n");
             fs::create_directory_symlink(t.outside, t.area / "undo");
         },
         {"setup"}, 74, "cannot commit C:\\WINDOWS\\WIN.INI"},
        // Links in the staging folder: the commit would move an outside file into the drive.
        {"journal: stage a link out",
         [](UntrustedState& t) {
             t.PlantJournal(t.JournalOf(t.PutNewFile()));
             fs::create_directories(t.area);
             fs::create_directory_symlink(t.outside, t.area / "stage");
         },
         {"setup"}, 74, "cannot commit C:\\NEW.TXT"},
        {"journal: a folder in stage a link out",
         [](UntrustedState& t) {
             t.PlantJournal(t.JournalOf(t.PutWinIni()));
             fs::create_directories(t.area / "stage");
             fs::create_directory_symlink(t.outside / "WINDOWS", t.area / "stage" / "WINDOWS");
         },
         {"--recover"}, 74, "cannot commit C:\\WINDOWS\\WIN.INI"},
        {"journal: the staged file a link out",
         [](UntrustedState& t) {
             t.PlantJournal(t.JournalOf(t.PutNewFile()));
             fs::create_directories(t.area / "stage");
             fs::create_symlink(t.outside / "NEW.TXT", t.area / "stage" / "NEW.TXT");
         },
         {"setup"}, 74, "cannot commit C:\\NEW.TXT"},
        {"journal: the staged file a FIFO",
         [](UntrustedState& t) {
             t.PlantJournal(t.JournalOf(t.PutNewFile()));
             fs::create_directories(t.area / "stage");
             ASSERT_EQ(mkfifo((t.area / "stage" / "NEW.TXT").c_str(), 0600), 0);
         },
         {"setup"}, 74, "cannot commit C:\\NEW.TXT"},
        // A rollback of a planted journal would empty an outside folder through undo.
        {"journal: a failing step, undo a link out",
         [](UntrustedState& t) {
             Step step;
             step.kind = Step::MakeDirectory;
             step.path = "NOWHERE/SUB";
             step.dos = "C:\\NOWHERE\\SUB";
             t.PlantJournal(t.JournalOf(step));
             fs::create_directories(t.area);
             fs::create_directory_symlink(t.outside, t.area / "undo");
         },
         {"--recover"}, 74, "cannot commit C:\\NOWHERE\\SUB"},
        // A planted history and a relative link as .trksetup/undo: a plain --undo would swap
        // WIN.INI with a file outside and then delete the outside folder.
        {"history: changed file, undo a relative link out",
         [](UntrustedState& t) {
             t.PlantHistory({t.EntryFor(Entry::ChangedFile, "WINDOWS/WIN.INI", "o000001")});
             fs::create_directories(t.area);
             fs::create_directory_symlink(fs::relative(t.outside, t.area), t.area / "undo");
         },
         {"--undo"}, 1, "C:\\WINDOWS\\WIN.INI"},
        {"history: new file, undo a relative link out",
         [](UntrustedState& t) {
             t.PlantHistory({t.EntryFor(Entry::NewFile, "WINDOWS/WIN.INI")});
             fs::create_directories(t.area);
             fs::create_directory_symlink(fs::relative(t.outside, t.area), t.area / "undo");
         },
         {"--undo"}, 0, "set aside as"},
        {"history: undo/<id> a link out, --force",
         [](UntrustedState& t) {
             t.PlantHistory({t.EntryFor(Entry::ChangedFile, "WINDOWS/WIN.INI", "o000001")});
             fs::create_directories(t.area / "undo");
             fs::create_directory_symlink(t.outside / kId, t.area / "undo" / kId);
         },
         {"--undo", "--force"}, 1, "C:\\WINDOWS\\WIN.INI"},
        // The whole area a link to a folder that holds a history and undo data of its own.
        {"area: .trksetup a link out",
         [](UntrustedState& t) {
             testkit::WriteHostFile(
                 t.outside / "history" / kId,
                 t.HistoryText({t.EntryFor(Entry::ChangedFile, "WINDOWS/WIN.INI", "o000001")}));
             testkit::WriteHostFile(t.outside / "undo" / kId / "o000001", "kept elsewhere\r\n");
             fs::create_directory_symlink(t.outside, t.area);
         },
         {"--undo"}, 1, ".trksetup"},
        // A history that names a folder of the drive that is a link out.
        {"history: a folder that is a link out",
         [](UntrustedState& t) {
             fs::create_directory_symlink(t.outside, t.c / "LINK");
             t.PlantHistory({t.EntryFor(Entry::Directory, "LINK"), t.EntryFor(Entry::NewFile, "LINK/F.TXT")});
         },
         {"--undo"}, 1, "C:\\LINK\\F.TXT"},
        // A journal that names a way out of the drive is no journal the program wrote.
        {"journal: a ../ path",
         [](UntrustedState& t) {
             Step step = t.PutNewFile();
             step.path = "../outside/F.TXT";
             t.PlantJournal(t.JournalOf(step));
             testkit::WriteHostFile(t.area / "stage" / "NEW.TXT", "planted\r\n");
         },
         {"setup"}, 0, "journal.broken-"},
        {"journal: a staged ../ name",
         [](UntrustedState& t) {
             Step step = t.PutNewFile();
             step.staged = "../../../outside/NEW.TXT";
             t.PlantJournal(t.JournalOf(step));
         },
         {"--recover"}, 0, "journal.broken-"},
        {"journal: a FIFO",
         [](UntrustedState& t) {
             fs::create_directories(t.area);
             ASSERT_EQ(mkfifo((t.area / "journal").c_str(), 0600), 0);
         },
         {"setup"}, 0, "journal"},
        {"journal: a link to a file outside",
         [](UntrustedState& t) {
             fs::create_directories(t.area);
             fs::create_symlink(t.outside / "o000001", t.area / "journal");
         },
         {"--recover"}, 0, "journal"},
        {"history: a FIFO",
         [](UntrustedState& t) {
             fs::create_directories(t.area / "history");
             ASSERT_EQ(mkfifo((t.area / "history" / kId).c_str(), 0600), 0);
         },
         {"--undo"}, 1, "nothing to undo"},
        {"history: a link to a history outside",
         [](UntrustedState& t) {
             testkit::WriteHostFile(
                 t.outside / "history" / kId,
                 t.HistoryText({t.EntryFor(Entry::ChangedFile, "WINDOWS/WIN.INI", "o000001")}));
             fs::create_directories(t.area / "history");
             fs::create_symlink(t.outside / "history" / kId, t.area / "history" / kId);
             fs::create_directories(t.area / "undo" / kId);
             testkit::WriteHostFile(t.area / "undo" / kId / "o000001", "[windows]\r\n");
         },
         {"--undo"}, 1, "nothing to undo"},
    };
    int changedOutside = 0;
    for (const Attack& attack : attacks) {
        SCOPED_TRACE(attack.name);
        Fresh();
        attack.plant(*this);
        const auto sentinel = testkit::SnapshotSentinel(outside);
        const std::vector<std::string> odd = OddEntries(c);
        Ran ran = attack.action.front() == "setup" ? RunSetup() : Program(attack.action);
        const std::string difference = testkit::SnapshotDifference(sentinel, testkit::SnapshotSentinel(outside));
        if (!difference.empty()) ++changedOutside;
        EXPECT_EQ(difference, "") << "outside the drive";
        EXPECT_EQ(OddEntries(c), odd) << "links or FIFOs in the drive";
        EXPECT_LT(ran.status, 128) << ran.err;  // no abort
        EXPECT_EQ(ran.status, attack.status) << ran.err;
        EXPECT_NE(ran.err.find(attack.says), std::string::npos) << ran.err;
        // What the area held is dealt with: a later start on the drive goes on (the setup
        // itself where the first start refused).
        Ran later = ran.status != 0 ? RunSetup() : Program({"--recover"});
        EXPECT_EQ(later.status, 0) << later.err;
        EXPECT_EQ(testkit::SnapshotDifference(sentinel, testkit::SnapshotSentinel(outside)), "") << "outside the drive, later";
    }
    std::printf("attacks that changed a file outside: %d of %zu\n", changedOutside, attacks.size());
}

}  // namespace

namespace {

// The journal forms that once blocked every later run, and the newer ways a journal is
// not whole: each was never committed.
struct BrokenForm {
    const char* name;
    std::function<std::string(const std::string& folder)> text;
};

std::vector<BrokenForm> BrokenForms() {
    const std::string head = "TRKSETUP JOURNAL 1\nid 1\nkind run\nstate commit\ntime -\nhome C\nfolder C ";
    return {
        {"no end line",
         [head](const std::string& c) { return head + c + "\nstep mkdir C NEWDIR - - - - - old\n"; }},
        {"empty", [](const std::string&) { return std::string(); }},
        {"random bytes",
         [](const std::string&) {
             std::string bytes;
             unsigned state = 12345;
             for (int i = 0; i < 512; ++i) {
                 state = state * 1103515245u + 12345u;
                 bytes += static_cast<char>(state >> 16);
             }
             return bytes;
         }},
        {"a stage line of a drive without its folder line",
         [head](const std::string& c) {
             return head + c + "\nstage D stage\nstep mkdir C NEWDIR - - - - - old\nend\n";
         }},
        {"a checksum that does not match",
         [](const std::string& c) {
             host::Journal journal;
             journal.id = "1";
             journal.home = 'C';
             journal.folders['C'] = c;
             host::JournalStep step;
             step.kind = host::JournalStep::MakeDirectory;
             step.drive = 'C';
             step.path = "NEWDIR";
             journal.steps.push_back(step);
             std::string text = host::FormatJournal(journal);
             text[text.find("NEWDIR")] = 'M';
             return text;
         }},
        {"a line that does not parse",
         [head](const std::string& c) { return head + c + "\nstep frobnicate C X - - - - - old\nend\n"; }},
    };
}

}  // namespace

TEST_F(UntrustedState, AJournalThatIsNotWholeIsSetAsideAndTheRunGoesOn) {
    int blocked = 0;
    for (const BrokenForm& form : BrokenForms()) {
        SCOPED_TRACE(form.name);
        for (const char* action : {"setup", "--recover", "--undo"}) {
            SCOPED_TRACE(action);
            Fresh();
            const std::string action_ = action;
            if (action_ == "--undo") {
                ASSERT_EQ(RunSetup().status, 0);
            }
            const auto drive = SnapshotDrive(c);
            testkit::WriteHostFile(area / "journal", form.text(c.string()));
            Ran ran = action_ == "setup" ? RunSetup() : Program({action});
            if (ran.status == 74 || ran.status >= 128) ++blocked;
            // The run's own status, and one warning that says what became of the journal.
            EXPECT_EQ(ran.status, 0) << ran.err;
            EXPECT_NE(ran.err.find("trksetup: warning: the commit journal"), std::string::npos) << ran.err;
            EXPECT_NE(ran.err.find("is not whole"), std::string::npos) << ran.err;
            EXPECT_FALSE(fs::exists(c / "NEWDIR"));
            EXPECT_FALSE(fs::exists(area / "journal"));
            int setAside = 0;
            for (const auto& entry : fs::directory_iterator(area))
                if (entry.path().filename().string().rfind("journal.broken-", 0) == 0) ++setAside;
            EXPECT_EQ(setAside, 1);
            if (action_ == "--recover") {
                EXPECT_EQ(SnapshotDifference(drive, SnapshotDrive(c)), "");
            } else if (action_ == "--undo") {
                EXPECT_EQ(SnapshotDifference(SnapshotDrive(pristine), SnapshotDrive(c)), "");
            }
            // A later run goes on as on any drive.
            Ran later = Program({"--recover"});
            EXPECT_EQ(later.status, 0) << later.err;
            EXPECT_NE(later.err.find("nothing to recover"), std::string::npos) << later.err;
        }
    }
    std::printf("journals that blocked the run: %d\n", blocked);
}

TEST_F(UntrustedState, AHistoryEntryThatIsNotWholeIsPassedOver) {
    Fresh();
    ASSERT_EQ(RunSetup().status, 0);
    // A later entry than the run's own, in each broken form.
    const std::vector<std::string> broken = {"", "TRKSETUP RUN 2\nid 99999999999999999999\n",
                                             std::string("\x7f\x45\x4c\x46\x02", 5)};
    for (size_t i = 0; i < broken.size(); ++i)
        testkit::WriteHostFile(area / "history" / ("9999999999999999999" + std::to_string(i)), broken[i]);
    Ran undo = Program({"--undo"});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(SnapshotDifference(SnapshotDrive(pristine), SnapshotDrive(c)), "");
    size_t warnings = 0;
    for (size_t at = undo.err.find("warning: the history entry"); at != std::string::npos;
         at = undo.err.find("warning: the history entry", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, broken.size()) << undo.err;
    Ran again = Program({"--undo"});
    EXPECT_EQ(again.status, 1) << again.err;
    EXPECT_NE(again.err.find("nothing to undo"), std::string::npos) << again.err;
}

TEST_F(UntrustedState, APreviewFolderMustBeNewOrEmpty) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& preview, const fs::path& sentinel)> make;
        int status;
    };
    const std::vector<Case> cases = {
        {"a link in it to a folder outside",
         [](const fs::path& preview, const fs::path& sentinel) {
             fs::create_directories(preview);
             fs::create_directory_symlink(sentinel, preview / "c");
         },
         64},
        {"itself a link to an empty folder",
         [](const fs::path& preview, const fs::path&) {
             fs::create_directories(preview.parent_path() / "empty");
             fs::create_directory_symlink(preview.parent_path() / "empty", preview);
         },
         64},
        {"a file", [](const fs::path& preview, const fs::path&) { testkit::WriteHostFile(preview, "x"); }, 64},
        {"a folder with a file in it",
         [](const fs::path& preview, const fs::path&) { testkit::WriteHostFile(preview / "old.txt", "x"); }, 64},
        {"an empty folder", [](const fs::path& preview, const fs::path&) { fs::create_directories(preview); }, 0},
        {"not there yet", [](const fs::path&, const fs::path&) {}, 0},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        Fresh();
        const fs::path place = work / "previews";
        fs::remove_all(place);
        fs::create_directories(place);
        const fs::path preview = place / "preview";
        each.make(preview, outside);
        const auto sentinel = testkit::SnapshotSentinel(outside);
        const auto drive = SnapshotDrive(c);
        Ran ran = Program({"--script", demoScript, "--preview", preview.string()});
        EXPECT_EQ(ran.status, each.status) << ran.err;
        EXPECT_EQ(testkit::SnapshotDifference(sentinel, testkit::SnapshotSentinel(outside)), "");
        EXPECT_EQ(SnapshotDifference(drive, SnapshotDrive(c)), "");
        if (each.status != 0) {
            EXPECT_NE(ran.err.find("--preview"), std::string::npos) << ran.err;
            EXPECT_EQ(ran.out, "");  // refused before the run
        } else {
            EXPECT_EQ(testkit::ReadHostFile(preview / "c" / "WINDOWS" / "SYSTEM.INI").find("shell=zezizedo.exe") !=
                          std::string::npos,
                      true);
        }
    }
}
