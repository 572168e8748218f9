// The rules of the commit and of undo, checked where a slip in them would show: the
// drive as a kill at each step of a commit, a rollback or an undo leaves it, before
// anything recovers it (a profile never names a file or folder that is not there), and an undo after the user edited
// a file of the run in place, keeping its size and its inode (refused without --force).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/demo_fixture.h"
#include "tests/support/drive_snapshot.h"
#include "tests/support/e2e_support.h"

namespace fs = std::filesystem;
using testkit::DriveSnapshot;
using testkit::SnapshotDifference;
using testkit::SnapshotDrive;

namespace {

// A profile as section -> key -> value, sections and keys folded to lower case.
using Profile = std::map<std::string, std::map<std::string, std::string>>;

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Trim(const std::string& text) {
    size_t start = text.find_first_not_of(" \t\r");
    size_t end = text.find_last_not_of(" \t\r");
    return start == std::string::npos ? std::string() : text.substr(start, end - start + 1);
}

Profile ReadProfile(const fs::path& file) {
    Profile profile;
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return profile;
    std::istringstream in(testkit::ReadHostFile(file));
    std::string line, section;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.size() >= 2 && line.front() == '[' && line.find(']') != std::string::npos) {
            section = Lower(Trim(line.substr(1, line.find(']') - 1)));
        } else if (size_t equals = line.find('='); equals != std::string::npos && !section.empty()) {
            profile[section][Lower(Trim(line.substr(0, equals)))] = Trim(line.substr(equals + 1));
        }
    }
    return profile;
}

// The host path of a DOS path below `folder`, each name matched without regard to case;
// empty when a name is not there.
fs::path Find(const fs::path& folder, const std::string& dosPath) {
    fs::path at = folder;
    std::stringstream names(dosPath);
    for (std::string name; std::getline(names, name, '\\');) {
        if (name.empty()) continue;
        bool found = false;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(at, error)) {
            if (Lower(entry.path().filename().string()) == Lower(name)) {
                at = entry.path();
                found = true;
                break;
            }
        }
        if (!found) return {};
    }
    return at;
}

class CommitRules : public e2e::DemoFixture {
protected:
    void SetUp() override {
        DemoFixture::SetUp();
        c = demoC;
        pristine = work / "pristine";
        testkit::CopyTree(c, pristine);
        before = SnapshotDrive(c);
        for (const char* name : {"WIN.INI", "SYSTEM.INI", "ZEZIZEDO.INI"})
            pristineProfiles[name] = ReadProfile(c / "WINDOWS" / name);
    }
    void Restore() {
        fs::remove_all(c);
        testkit::CopyTree(pristine, c);
    }
    e2e::Ran Run(std::vector<std::string> args, const std::map<std::string, std::string>& environment = {}) {
        args.insert(args.begin(), {"--drive", "C=" + c.string()});
        return e2e::Start(work, args, environment).Wait();
    }

    // What the profiles on the drive name that is not there: for each entry the run
    // added or changed, the folder or files its value names. `named` counts the names
    // checked.
    std::vector<std::string> MissingNames(int& named) const {
        std::vector<std::string> missing;
        auto check = [&](const std::string& entry, const fs::path& folder, const std::string& name) {
            ++named;
            if (Find(folder, name).empty()) missing.push_back(entry + " names " + name + ", which is not there");
        };
        const fs::path windows = c / "WINDOWS";
        for (const auto& [file, old] : pristineProfiles) {
            const Profile now = ReadProfile(windows / file);
            for (const auto& [section, keys] : now) {
                for (const auto& [key, value] : keys) {
                    auto was = old.find(section);
                    if (was != old.end() && was->second.count(key) != 0 && was->second.at(key) == value) continue;
                    const std::string entry = file + " [" + section + "] " + key;
                    std::string first = value.substr(0, value.find(' '));
                    if (first.size() >= 2 && first[1] == ':') {
                        check(entry, c, first.substr(2));  // a path on drive C:
                    } else if (file == "ZEZIZEDO.INI" && section == "folder list") {
                        // A folder's file, in the data directory the profile names.
                        auto directory = now.find("tumbrel directory");
                        std::string path = directory == now.end() || directory->second.count("path") == 0
                                               ? std::string()
                                               : directory->second.at("path");
                        if (path.size() < 2 || path[1] != ':') {
                            missing.push_back(entry + " names " + value + " in no data directory");
                            continue;
                        }
                        const fs::path data = Find(c, path.substr(2));
                        if (data.empty()) {
                            ++named;
                            missing.push_back(entry + " names " + value + " in " + path + ", which is not there");
                            continue;
                        }
                        check(entry, data, value);
                    } else if (first.find('.') != std::string::npos) {
                        check(entry, windows, first);  // a program in the Windows directory
                    }
                }
            }
        }
        return missing;
    }

    fs::path c, pristine;
    DriveSnapshot before;
    std::map<std::string, Profile> pristineProfiles;
};

}  // namespace

TEST_F(CommitRules, AKillAtAnyStepLeavesNoProfileNamingWhatIsNotThereYet) {
    // The state each kill leaves, before a recovery. A commit puts directories, then data
    // files, then the profiles that name them in place; a rollback and an undo take them
    // back in the other order.
    struct Sequence {
        const char* name;
        bool undo;           // an --undo of a completed run, not a run
        bool rollback;       // the commit fails, as a full disk would, once every file is in place
        int status;          // how the sequence ends without a kill
    } sequences[] = {
        {"a commit", false, false, 0},
        {"a rollback", false, true, 74},
        {"an undo", true, false, 0},
    };
    int commitSteps = 0;  // the steps of the commit: the last two write its history, end it
    for (const Sequence& sequence : sequences) {
        int kills = 0, statesNaming = 0;
        // A rollback: the history's write fails, after the last profile was put in place,
        // and each step after it is killed.
        const int failAt = sequence.rollback ? commitSteps - 1 : 0;
        ASSERT_TRUE(!sequence.rollback || failAt > 0);
        for (int step = failAt + 1;; ++step) {
            Restore();
            std::map<std::string, std::string> environment = {{"TRK_TEST_COMMIT_STOP_AT", std::to_string(step)}};
            if (failAt > 0) environment["TRK_TEST_COMMIT_FAIL_AT"] = std::to_string(failAt);
            e2e::Ran ran;
            if (sequence.undo) {
                e2e::Ran completed = Run({"--script", demoScript});
                ASSERT_EQ(completed.status, 0) << completed.err;
                ran = Run({"--undo"}, environment);
            } else {
                ran = Run({"--script", demoScript}, environment);
            }
            int named = 0;
            const std::vector<std::string> missing = MissingNames(named);
            if (named > 0) ++statesNaming;
            for (const std::string& line : missing)
                ADD_FAILURE() << sequence.name << " killed at step " << step << ": " << line;
            if (ran.status != 128 + SIGKILL) {
                ASSERT_EQ(ran.status, sequence.status) << sequence.name << ": " << ran.err;
                break;
            }
            ++kills;
            if (!sequence.undo && !sequence.rollback) commitSteps = step;
        }
        EXPECT_GT(kills, 5) << sequence.name;
        // Kills while the profiles name the run's folder and files, not only before.
        EXPECT_GT(statesNaming, 2) << sequence.name;
    }
}

TEST_F(CommitRules, UndoRefusesAFileOfTheRunEditedInPlaceWithItsSizeAndInode) {
    // Each file the run made or changed, edited in place as an editor that rewrites a file
    // in place does: the same size and inode, another time, other bytes or the same.
    struct Case {
        const char* name;
        const char* file;      // its path in the drive folder
        const char* dos;       // as the refusal names it
        bool sameBytes;        // only the time changes
        long long secondsBack; // the new time, that much before the run's
    } cases[] = {
        {"a new file, one byte changed, an older time", "TROSK/MAIN.FL1", "C:\\TROSK\\MAIN.FL1", false, 3600},
        {"a new file, its bytes kept, a later time", "TROSK/WORK.FL1", "C:\\TROSK\\WORK.FL1", true, -3600},
        {"a changed profile, one byte changed, an older time", "WINDOWS/WIN.INI", "C:\\WINDOWS\\WIN.INI", false,
         7200},
        {"a changed profile, its bytes kept, an older time", "WINDOWS/SYSTEM.INI", "C:\\WINDOWS\\SYSTEM.INI", true,
         1},
    };
    for (const Case& k : cases) {
        Restore();
        e2e::Ran ran = Run({"--script", demoScript});
        ASSERT_EQ(ran.status, 0) << ran.err;
        const fs::path file = c / k.file;
        struct stat was {};
        ASSERT_EQ(stat(file.c_str(), &was), 0) << k.name;
        std::string bytes = testkit::ReadHostFile(file);
        ASSERT_FALSE(bytes.empty()) << k.name;
        if (!k.sameBytes) bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
        {
            // Written over in place: no new file, no truncation.
            FILE* out = std::fopen(file.c_str(), "r+b");
            ASSERT_NE(out, nullptr) << k.name;
            ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size()) << k.name;
            std::fclose(out);
        }
        timespec times[2] = {was.st_atim, was.st_mtim};
        times[1].tv_sec -= k.secondsBack;
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << k.name;
        struct stat now {};
        ASSERT_EQ(stat(file.c_str(), &now), 0);
        ASSERT_EQ(now.st_ino, was.st_ino) << k.name;
        ASSERT_EQ(now.st_size, was.st_size) << k.name;
        const DriveSnapshot edited = SnapshotDrive(c);

        e2e::Ran undo = Run({"--undo"});
        EXPECT_EQ(undo.status, 1) << k.name << ": " << undo.err;
        EXPECT_NE(undo.err.find(k.dos), std::string::npos) << k.name << ": " << undo.err;
        EXPECT_EQ(SnapshotDifference(edited, SnapshotDrive(c)), "") << k.name << ": the edit is kept";

        // --force undoes the run anyway.
        e2e::Ran forced = Run({"--undo", "--force"});
        EXPECT_EQ(forced.status, 0) << k.name << ": " << forced.err;
        EXPECT_EQ(SnapshotDifference(before, SnapshotDrive(c)), "") << k.name;
    }
}
