// KERNEL's file calls on the host: OpenFile's flags, the bare-name search order, the
// file prompt, exclusive sharing within and across processes, and the _l* calls.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <filesystem>

#include "platform/host/host.h"
#include "platform/host/runs.h"
#include "platform/winapi.h"
#include "tests/support/fixture.h"

namespace fs = std::filesystem;
using testkit::TempInstall;

TEST(OpenFileFlags, ExistTestsAndLeavesNothingOpen) {
    TempInstall install;
    install.write("c/WINDOWS/WIN.INI", "x");
    OFSTRUCT record;
    HFILE first = OpenFile("C:\\WINDOWS\\WIN.INI", &record, OF_EXIST);
    ASSERT_NE(first, HFILE_ERROR);
    EXPECT_STREQ(record.szPathName, "C:\\WINDOWS\\WIN.INI");
    EXPECT_EQ(_lclose(first), HFILE_ERROR);  // nothing open under that handle
    // Nothing is held: an exclusive open succeeds.
    HFILE held = OpenFile("C:\\WINDOWS\\WIN.INI", &record, OF_READ | OF_SHARE_EXCLUSIVE);
    EXPECT_NE(held, HFILE_ERROR);
    _lclose(held);
    EXPECT_EQ(OpenFile("C:\\WINDOWS\\NONE.INI", &record, OF_EXIST), HFILE_ERROR);
    EXPECT_EQ(record.nErrCode, 2);
    EXPECT_EQ(OpenFile("C:\\WINDOWS", &record, OF_EXIST), HFILE_ERROR);  // a directory
}

TEST(OpenFileFlags, ReadWriteCreate) {
    TempInstall install;
    install.write("c/DATA.BIN", "abcdef");
    OFSTRUCT record;
    // OF_READ: reads, cannot write.
    HFILE file = OpenFile("C:\\DATA.BIN", &record, OF_READ);
    ASSERT_NE(file, HFILE_ERROR);
    char buffer[16] = {};
    EXPECT_EQ(_lread(file, buffer, sizeof buffer), 6u);
    EXPECT_STREQ(buffer, "abcdef");
    EXPECT_EQ(_lread(file, buffer, sizeof buffer), 0u);  // end of file
    EXPECT_EQ(_lwrite(file, "z", 1), LFILE_ERROR);
    EXPECT_EQ(_lclose(file), 0);
    EXPECT_EQ(_lread(file, buffer, 1), LFILE_ERROR);  // closed

    // OF_WRITE: an existing file, written in place, not emptied, not created.
    file = OpenFile("C:\\DATA.BIN", &record, OF_WRITE);
    ASSERT_NE(file, HFILE_ERROR);
    EXPECT_EQ(_lwrite(file, "XY", 2), 2u);
    EXPECT_EQ(_lread(file, buffer, 1), LFILE_ERROR);
    _lclose(file);
    EXPECT_EQ(install.read("c/DATA.BIN"), "XYcdef");
    EXPECT_EQ(OpenFile("C:\\MISSING.BIN", &record, OF_WRITE), HFILE_ERROR);
    EXPECT_FALSE(install.exists("c/MISSING.BIN"));

    // OF_READWRITE.
    file = OpenFile("C:\\DATA.BIN", &record, OF_READWRITE);
    ASSERT_NE(file, HFILE_ERROR);
    EXPECT_EQ(_llseek(file, 2, FILE_BEGIN), 2);
    EXPECT_EQ(_lwrite(file, "12", 2), 2u);
    EXPECT_EQ(_llseek(file, -1, FILE_CURRENT), 3);
    EXPECT_EQ(_lread(file, buffer, 3), 3u);
    EXPECT_EQ(std::string(buffer, 3), "2ef");
    EXPECT_EQ(_llseek(file, 0, FILE_END), 6);
    EXPECT_EQ(_llseek(file, -2, FILE_END), 4);
    EXPECT_EQ(_llseek(file, -10, FILE_BEGIN), -1);
    EXPECT_EQ(_llseek(file, 0, 7), -1);
    _lclose(file);
    EXPECT_EQ(install.read("c/DATA.BIN"), "XY12ef");

    // OF_CREATE: empties an existing file, creates a missing one.
    file = OpenFile("C:\\DATA.BIN", &record, OF_CREATE | OF_WRITE);
    ASSERT_NE(file, HFILE_ERROR);
    _lclose(file);
    EXPECT_EQ(install.read("c/DATA.BIN"), "");
    file = OpenFile("C:\\NEW.BIN", &record, OF_CREATE);
    ASSERT_NE(file, HFILE_ERROR);
    EXPECT_EQ(_lwrite(file, "new", 3), 3u);
    EXPECT_EQ(_llseek(file, 0, FILE_BEGIN), 0);
    EXPECT_EQ(_lread(file, buffer, 3), 3u);  // created files are read-write
    _lclose(file);
    EXPECT_EQ(install.read("c/NEW.BIN"), "new");
    // OF_CREATE in a missing directory fails.
    EXPECT_EQ(OpenFile("C:\\NODIR\\NEW.BIN", &record, OF_CREATE), HFILE_ERROR);
}

TEST(OpenFileFlags, WriteOfNoBytesSetsTheEnd) {
    TempInstall install;
    install.write("c/DATA.BIN", "abcdef");
    OFSTRUCT record;
    HFILE file = OpenFile("C:\\DATA.BIN", &record, OF_READWRITE);
    ASSERT_NE(file, HFILE_ERROR);
    _llseek(file, 4, FILE_BEGIN);
    EXPECT_EQ(_lwrite(file, "", 0), 0u);
    _lclose(file);
    EXPECT_EQ(install.read("c/DATA.BIN"), "abcd");
}

TEST(OpenFileFlags, HandlesAreSmallAndReused) {
    TempInstall install;
    install.write("c/A.TXT", "a");
    OFSTRUCT record;
    HFILE a = OpenFile("C:\\A.TXT", &record, OF_READ);
    HFILE b = OpenFile("C:\\A.TXT", &record, OF_READ);
    ASSERT_NE(a, HFILE_ERROR);
    ASSERT_NE(b, HFILE_ERROR);
    EXPECT_NE(a, b);
    EXPECT_GT(a, 0);
    EXPECT_LT(b, 256);
    _lclose(a);
    HFILE c = OpenFile("C:\\A.TXT", &record, OF_READ);
    EXPECT_EQ(c, a);
    _lclose(b);
    _lclose(c);
    EXPECT_EQ(_lclose(c), HFILE_ERROR);
    EXPECT_EQ(_lclose(12345), HFILE_ERROR);
    EXPECT_EQ(_lread(-1, nullptr, 0), LFILE_ERROR);
}

TEST(OpenFileSearch, BareNameOrder) {
    // Each place in the search order, from last to first: the file in the earliest
    // place that holds it wins.
    TempInstall install;
    install.config.currentDir = "C:\\CUR";
    install.config.systemDir = "C:\\WINDOWS\\SYSTEM";
    install.config.programDir = "A:\\";
    install.config.searchPath = {"C:\\P1", "C:\\P2"};
    fs::create_directories(install.driveC / "CUR");
    install.apply();
    struct Place {
        const char* host;
        const char* dos;
    } places[] = {
        {"c/P2/F.TXT", "C:\\P2\\F.TXT"},
        {"c/P1/F.TXT", "C:\\P1\\F.TXT"},
        {"a/F.TXT", "A:\\F.TXT"},
        {"c/WINDOWS/SYSTEM/F.TXT", "C:\\WINDOWS\\SYSTEM\\F.TXT"},
        {"c/WINDOWS/F.TXT", "C:\\WINDOWS\\F.TXT"},
        {"c/CUR/f.txt", "C:\\CUR\\F.TXT"},
    };
    OFSTRUCT record;
    EXPECT_EQ(OpenFile("F.TXT", &record, OF_READ), HFILE_ERROR);
    EXPECT_EQ(record.nErrCode, 2);
    for (const Place& place : places) {
        install.write(place.host, place.dos);
        HFILE file = OpenFile("f.txt", &record, OF_READ);
        ASSERT_NE(file, HFILE_ERROR) << place.dos;
        EXPECT_STREQ(record.szPathName, place.dos);
        char buffer[64] = {};
        _lread(file, buffer, sizeof buffer - 1);
        EXPECT_STREQ(buffer, place.dos);
        _lclose(file);
        EXPECT_NE(OpenFile("F.TXT", &record, OF_EXIST), HFILE_ERROR);
        EXPECT_STREQ(record.szPathName, place.dos);
    }
}

TEST(OpenFileSearch, NamesWithADirectoryAreNotSearchedAndCreationIsInTheCurrentDirectory) {
    TempInstall install;
    install.write("c/WINDOWS/ONLY.TXT", "w");
    OFSTRUCT record;
    EXPECT_EQ(OpenFile(".\\ONLY.TXT", &record, OF_READ), HFILE_ERROR);
    EXPECT_EQ(OpenFile("A:ONLY.TXT", &record, OF_READ), HFILE_ERROR);
    // A bare name created goes to the current directory, even when the search would
    // find it elsewhere.
    HFILE file = OpenFile("only.txt", &record, OF_CREATE);
    ASSERT_NE(file, HFILE_ERROR);
    _lclose(file);
    EXPECT_STREQ(record.szPathName, "A:\\ONLY.TXT");
    EXPECT_TRUE(install.exists("a/ONLY.TXT"));
    EXPECT_EQ(install.read("c/WINDOWS/ONLY.TXT"), "w");
}

namespace {

TempInstall* g_install = nullptr;
int g_promptCalls = 0;

bool CreateOnPrompt(const char* file) {
    ++g_promptCalls;
    EXPECT_STREQ(file, "c:\\disk\\late.txt");
    g_install->write("c/DISK/LATE.TXT", "late");
    return true;
}

}  // namespace

TEST(OpenFilePrompt, RetryFindsAFileCreatedMeanwhile) {
    TempInstall install;
    fs::create_directories(install.driveC / "DISK");
    OFSTRUCT record;
    // Looked up once, so that the directory's name index is cached before the prompt.
    EXPECT_EQ(OpenFile("c:\\disk\\late.txt", &record, OF_READ), HFILE_ERROR);
    g_install = &install;
    g_promptCalls = 0;
    host::SetFilePromptHook(&CreateOnPrompt);
    HFILE file = OpenFile("c:\\disk\\late.txt", &record, OF_READ | OF_PROMPT | OF_CANCEL);
    host::SetFilePromptHook(nullptr);
    g_install = nullptr;
    ASSERT_NE(file, HFILE_ERROR);
    EXPECT_EQ(g_promptCalls, 1);
    char buffer[8] = {};
    EXPECT_EQ(_lread(file, buffer, 7), 4u);
    EXPECT_STREQ(buffer, "late");
    _lclose(file);
}

TEST(OpenFilePrompt, CancelFailsAndTheRecordingBackendSeesTheName) {
    TempInstall install;
    OFSTRUCT record;
    install.ui.promptAnswers = {true, true, false};  // Retry twice, then Cancel
    EXPECT_EQ(OpenFile("zezizedo.fl1", &record, OF_READ | OF_PROMPT | OF_CANCEL), HFILE_ERROR);
    EXPECT_EQ(install.ui.prompts, (std::vector<std::string>{"zezizedo.fl1", "zezizedo.fl1",
                                                             "zezizedo.fl1"}));
    // No hook: the prompt answers Cancel.
    host::SetFilePromptHook(nullptr);
    EXPECT_EQ(OpenFile("zezizedo.fl1", &record, OF_READ | OF_PROMPT | OF_CANCEL), HFILE_ERROR);
    // Without OF_PROMPT nobody is asked; a found file asks nobody either.
    install.ui.prompts.clear();
    EXPECT_EQ(OpenFile("zezizedo.fl1", &record, OF_READ), HFILE_ERROR);
    install.write("a/ZEZIZEDO.FL1", "x");
    HFILE file = OpenFile("zezizedo.fl1", &record, OF_READ | OF_PROMPT | OF_CANCEL);
    EXPECT_NE(file, HFILE_ERROR);
    _lclose(file);
    EXPECT_TRUE(install.ui.prompts.empty());
}

TEST(OpenFileSharing, ExclusiveHoldsWithinTheProcess) {
    TempInstall install;
    install.write("c/F.BIN", "x");
    OFSTRUCT record;
    HFILE held = OpenFile("C:\\F.BIN", &record, OF_READWRITE | OF_SHARE_EXCLUSIVE);
    ASSERT_NE(held, HFILE_ERROR);
    EXPECT_EQ(OpenFile("C:\\F.BIN", &record, OF_READ), HFILE_ERROR);
    EXPECT_EQ(record.nErrCode, 32);
    EXPECT_EQ(OpenFile("c:\\f.bin", &record, OF_READ | OF_SHARE_EXCLUSIVE), HFILE_ERROR);
    EXPECT_EQ(OpenFile("C:\\F.BIN", &record, OF_CREATE), HFILE_ERROR);
    EXPECT_EQ(install.read("c/F.BIN"), "x");  // a refused OF_CREATE empties nothing
    _lclose(held);
    HFILE plain = OpenFile("C:\\F.BIN", &record, OF_READ);
    ASSERT_NE(plain, HFILE_ERROR);
    // An exclusive open fails while another opener holds the file.
    EXPECT_EQ(OpenFile("C:\\F.BIN", &record, OF_READ | OF_SHARE_EXCLUSIVE), HFILE_ERROR);
    HFILE second = OpenFile("C:\\F.BIN", &record, OF_READ);  // shared opens coexist
    EXPECT_NE(second, HFILE_ERROR);
    _lclose(plain);
    _lclose(second);
    HFILE again = OpenFile("C:\\F.BIN", &record, OF_READ | OF_SHARE_EXCLUSIVE);
    EXPECT_NE(again, HFILE_ERROR);
    _lclose(again);
}

TEST(OpenFileSharing, ExclusiveHoldsAgainstAnotherProcess) {
    TempInstall install;
    install.write("c/F.BIN", "x");
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child holds the file exclusively until told to let go.
        OFSTRUCT record;
        HFILE held = OpenFile("C:\\F.BIN", &record, OF_READ | OF_SHARE_EXCLUSIVE);
        char ok = held != HFILE_ERROR ? 'y' : 'n';
        if (write(toParent[1], &ok, 1) != 1) _exit(2);
        char go;
        if (read(toChild[0], &go, 1) != 1) _exit(2);
        _lclose(held);
        ok = 'c';
        if (write(toParent[1], &ok, 1) != 1) _exit(2);
        if (read(toChild[0], &go, 1) != 1) _exit(2);
        _exit(0);
    }
    char answer = 0;
    ASSERT_EQ(read(toParent[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');
    OFSTRUCT record;
    EXPECT_EQ(OpenFile("C:\\F.BIN", &record, OF_READ), HFILE_ERROR);
    EXPECT_EQ(OpenFile("C:\\F.BIN", &record, OF_READ | OF_SHARE_EXCLUSIVE), HFILE_ERROR);
    char go = 'g';
    ASSERT_EQ(write(toChild[1], &go, 1), 1);
    ASSERT_EQ(read(toParent[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'c');
    // Released by the other process: now it opens. And while this process holds it,
    // the other process's exclusive open would fail (checked from this side by a
    // plain open held here against the child's attempt is symmetric to the above).
    HFILE file = OpenFile("C:\\F.BIN", &record, OF_READ | OF_SHARE_EXCLUSIVE);
    EXPECT_NE(file, HFILE_ERROR);
    _lclose(file);
    ASSERT_EQ(write(toChild[1], &go, 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(OpenFileSharing, AnExclusiveOpenFailsWhileAnotherProcessReads) {
    TempInstall install;
    install.write("c/F.BIN", "x");
    OFSTRUCT record;
    HFILE reading = OpenFile("C:\\F.BIN", &record, OF_READ);
    ASSERT_NE(reading, HFILE_ERROR);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        OFSTRUCT childRecord;
        HFILE tried = OpenFile("C:\\F.BIN", &childRecord, OF_READ | OF_SHARE_EXCLUSIVE);
        _exit(tried == HFILE_ERROR ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    _lclose(reading);
}

TEST(Directories, WindowsAndSystemDirectories) {
    TempInstall install;
    char buffer[64];
    EXPECT_EQ(GetWindowsDirectory(buffer, sizeof buffer), 10u);
    EXPECT_STREQ(buffer, "C:\\WINDOWS");
    EXPECT_EQ(GetSystemDirectory(buffer, sizeof buffer), 17u);
    EXPECT_STREQ(buffer, "C:\\WINDOWS\\SYSTEM");
    std::strcpy(buffer, "untouched");
    EXPECT_EQ(GetWindowsDirectory(buffer, 10), 11u);  // too small: the size it needs
    EXPECT_STREQ(buffer, "untouched");
    install.config.windowsDir = "c:\\win31\\";
    install.apply();
    EXPECT_EQ(GetWindowsDirectory(buffer, sizeof buffer), 8u);
    EXPECT_STREQ(buffer, "C:\\WIN31");
    EXPECT_EQ(host::Config().systemDir, "C:\\WIN31\\SYSTEM");
}

TEST(OpenFileFlags, PathsThatDoNotFitTheRecordAreRefused) {
    TempInstall install;
    // C: and 13 directories of 8 characters make 119 characters.
    std::string dir = "C:";
    for (int i = 0; i < 13; ++i) {
        dir += "\\DIRECTOR";
        ASSERT_EQ(DosCreateDirectory(dir.c_str()), 0);
    }
    OFSTRUCT record;
    std::string fits = dir + "\\ABCDEFG";
    ASSERT_EQ(fits.size(), 127u);
    HFILE file = OpenFile(fits.c_str(), &record, OF_CREATE);
    EXPECT_NE(file, HFILE_ERROR);
    _lclose(file);
    EXPECT_EQ(std::string(record.szPathName), fits);
    std::string tooLong = dir + "\\ABCDEFGH";
    ASSERT_EQ(tooLong.size(), 128u);
    EXPECT_EQ(OpenFile(tooLong.c_str(), &record, OF_CREATE), HFILE_ERROR);
    EXPECT_EQ(record.szPathName[sizeof record.szPathName - 1], '\0');
}

TEST(OpenFilePrompt, AnExistenceTestPromptsToo) {
    TempInstall install;
    install.ui.promptAnswers = {false};
    OFSTRUCT record;
    EXPECT_EQ(OpenFile("C:\\GONE.TXT", &record, OF_EXIST | OF_PROMPT | OF_CANCEL), HFILE_ERROR);
    EXPECT_EQ(install.ui.prompts, std::vector<std::string>{"C:\\GONE.TXT"});
    // A name that is not a DOS name is not asked for: no disk would make it one.
    install.ui.prompts.clear();
    EXPECT_EQ(OpenFile("C:\\BAD NAME.TXT", &record, OF_READ | OF_PROMPT | OF_CANCEL), HFILE_ERROR);
    EXPECT_TRUE(install.ui.prompts.empty());
}

namespace {

std::string ReadSome(HFILE file, UINT count) {
    std::string bytes(count, '\0');
    UINT got = _lread(file, bytes.data(), count);
    if (got == LFILE_ERROR) return "<error>";
    bytes.resize(got);
    return bytes;
}

// The first bytes of a file opened by name with `flags`, and closed; "<none>" when it
// does not open.
std::string ReadNamed(const std::string& dosName, UINT flags) {
    OFSTRUCT record;
    HFILE file = OpenFile(dosName.c_str(), &record, flags);
    if (file == HFILE_ERROR) return "<none>";
    std::string bytes = ReadSome(file, 16);
    _lclose(file);
    return bytes;
}

// Whether another process opens the file by name with `flags`.
bool OpensInAnotherProcess(const std::string& dosName, UINT flags) {
    return testkit::InAnotherProcess([&] {
        OFSTRUCT record;
        HFILE file = OpenFile(dosName.c_str(), &record, flags);
        if (file == HFILE_ERROR) return false;
        _lclose(file);
        return true;
    });
}

}  // namespace

// A handle that shares its file: what another process wrote between two reads is what
// the next read finds, also where an earlier read of this handle already was.
TEST(HandleReads, AnotherProcessesWriteIsSeenByTheNextRead) {
    TempInstall install;
    install.write("c/F.BIN", "abcdefgh");
    OFSTRUCT record;
    HFILE file = OpenFile("C:\\F.BIN", &record, OF_READ);
    ASSERT_NE(file, HFILE_ERROR);
    EXPECT_EQ(ReadSome(file, 4), "abcd");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        OFSTRUCT childRecord;
        HFILE writer = OpenFile("C:\\F.BIN", &childRecord, OF_WRITE);
        bool ok = writer != HFILE_ERROR && _llseek(writer, 2, FILE_BEGIN) == 2 &&
                  _lwrite(writer, "XYZW", 4) == 4 && _llseek(writer, 0, FILE_END) == 8 &&
                  _lwrite(writer, "ij", 2) == 2;
        _exit(ok && _lclose(writer) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadSome(file, 4), "ZWgh");
    EXPECT_EQ(_llseek(file, 0, FILE_BEGIN), 0);
    EXPECT_EQ(ReadSome(file, 16), "abXYZWghij");
    EXPECT_EQ(_llseek(file, 0, FILE_END), 10);
    // Changed on the host directly, between two calls.
    install.write("c/F.BIN", "0123");
    EXPECT_EQ(_llseek(file, 1, FILE_BEGIN), 1);
    EXPECT_EQ(ReadSome(file, 8), "123");
    _lclose(file);
}

// One handle's buffer follows its own writes and cuts; two handles of one file in this
// process (the run's staged copy, which only this process writes) see each other's
// writes, however much of the file one of them read before.
TEST(HandleReads, WritesKeepEveryBufferOfTheFileExact) {
    TempInstall install;
    install.write("c/F.BIN", "abcdefgh");
    OFSTRUCT record;
    HFILE file = OpenFile("C:\\F.BIN", &record, OF_READWRITE | OF_SHARE_EXCLUSIVE);
    ASSERT_NE(file, HFILE_ERROR);
    EXPECT_EQ(ReadSome(file, 3), "abc");
    EXPECT_EQ(_llseek(file, 2, FILE_BEGIN), 2);
    EXPECT_EQ(_lwrite(file, "12", 2), 2u);
    EXPECT_EQ(ReadSome(file, 2), "ef");
    EXPECT_EQ(_llseek(file, 0, FILE_BEGIN), 0);
    EXPECT_EQ(ReadSome(file, 16), "ab12efgh");
    EXPECT_EQ(_llseek(file, 5, FILE_BEGIN), 5);
    EXPECT_EQ(_lwrite(file, "", 0), 0u);
    EXPECT_EQ(_llseek(file, 0, FILE_END), 5);
    EXPECT_EQ(_llseek(file, 0, FILE_BEGIN), 0);
    EXPECT_EQ(ReadSome(file, 16), "ab12e");
    _lclose(file);
    EXPECT_EQ(install.read("c/F.BIN"), "ab12e");

    host::BeginStaging();
    HFILE writer = OpenFile("C:\\NEW.BIN", &record, OF_CREATE | OF_READWRITE);
    ASSERT_NE(writer, HFILE_ERROR);
    EXPECT_EQ(_lwrite(writer, "abcdefgh", 8), 8u);
    HFILE reader = OpenFile("C:\\NEW.BIN", &record, OF_READ);
    ASSERT_NE(reader, HFILE_ERROR);
    EXPECT_EQ(ReadSome(reader, 2), "ab");
    EXPECT_EQ(_llseek(writer, 4, FILE_BEGIN), 4);
    EXPECT_EQ(_lwrite(writer, "XY", 2), 2u);
    EXPECT_EQ(ReadSome(reader, 6), "cdXYgh");
    EXPECT_EQ(_lwrite(writer, "ijkl", 4), 4u);
    EXPECT_EQ(ReadSome(reader, 4), "kl");
    EXPECT_EQ(_llseek(reader, 0, FILE_END), 10);
    EXPECT_EQ(_llseek(writer, 3, FILE_BEGIN), 3);
    EXPECT_EQ(_lwrite(writer, "", 0), 0u);
    EXPECT_EQ(_llseek(reader, 0, FILE_END), 3);
    EXPECT_EQ(_llseek(reader, 0, FILE_BEGIN), 0);
    EXPECT_EQ(ReadSome(reader, 16), "abc");
    _lclose(reader);
    _lclose(writer);
    host::DiscardStaged();
    EXPECT_FALSE(install.exists("c/NEW.BIN"));
}

// The C runtime's directory search over the validated index: DOS names only, in name
// order, regular files (and folders when asked), links as what they lead to inside the
// drive, the run's staged entries with the drive's, and the folder as it stands now.
TEST(DosSearch, FindsTheMatchingNamesOfAFolderInOrder) {
    TempInstall install;
    for (const char* name : {"b.txt", "A.TXT", "C.DAT", "long_name.txt", "AB.TXT"})
        install.write(std::string("c/D/") + name, "x");
    fs::create_directories(install.driveC / "D" / "SUB.TXT");
    ASSERT_EQ(mkfifo((install.driveC / "D" / "PIPE.TXT").c_str(), 0644), 0);
    fs::create_symlink("A.TXT", install.driveC / "D" / "LNK.TXT");
    install.write("outside/SECRET.TXT", "s");
    fs::create_symlink(install.root / "outside" / "SECRET.TXT", install.driveC / "D" / "OUT.TXT");
    auto search = [](const char* pattern, unsigned attributes) {
        std::vector<std::string> names;
        find_t found;
        unsigned status = _dos_findfirst(pattern, attributes, &found);
        for (; status == 0; status = _dos_findnext(&found))
            names.push_back(std::string(found.name) + (found.attrib & _A_SUBDIR ? "/" : ""));
        names.push_back("=" + std::to_string(status));
        return names;
    };
    using Names = std::vector<std::string>;
    struct Case {
        const char* pattern;
        unsigned attributes;
        Names expected;
    };
    const Case cases[] = {
        {"C:\\D\\*.TXT", _A_NORMAL, {"A.TXT", "AB.TXT", "B.TXT", "LNK.TXT", "=18"}},
        {"c:\\d\\*.*", _A_SUBDIR, {"A.TXT", "AB.TXT", "B.TXT", "C.DAT", "LNK.TXT", "SUB.TXT/", "=18"}},
        {"C:\\D\\?.TXT", _A_NORMAL, {"A.TXT", "B.TXT", "=18"}},
        {"C:\\D\\A?.TXT", _A_NORMAL, {"A.TXT", "AB.TXT", "=18"}},
        {"C:\\D\\b.txt", _A_NORMAL, {"B.TXT", "=18"}},
        {"C:\\D\\NONE.*", _A_NORMAL, {"=18"}},
        {"C:\\NODIR\\*.*", _A_NORMAL, {"=3"}},
        {"C:\\D\\*.TOOLONG", _A_NORMAL, {"=3"}},
    };
    for (const Case& c : cases) EXPECT_EQ(search(c.pattern, c.attributes), c.expected) << c.pattern;

    // Another program changes the folder: the next search reads it as it stands.
    fs::remove(install.driveC / "D" / "b.txt");
    install.write("c/D/AA.TXT", "x");
    EXPECT_EQ(search("C:\\D\\*.TXT", _A_NORMAL), (Names{"A.TXT", "AA.TXT", "AB.TXT", "LNK.TXT", "=18"}));

    // A search given up half-way leaves the next one whole.
    find_t abandoned;
    ASSERT_EQ(_dos_findfirst("C:\\D\\*.*", _A_NORMAL, &abandoned), 0u);
    host::BeginStaging();
    OFSTRUCT record;
    ASSERT_NE(_lclose(OpenFile("C:\\D\\AAA.TXT", &record, OF_CREATE)), HFILE_ERROR);
    ASSERT_EQ(DosCreateDirectory("C:\\D\\NEW"), DOS_OK);
    EXPECT_EQ(search("C:\\D\\*.*", _A_SUBDIR),
              (Names{"A.TXT", "AA.TXT", "AAA.TXT", "AB.TXT", "C.DAT", "LNK.TXT", "NEW/", "SUB.TXT/", "=18"}));
    EXPECT_EQ(search("C:\\D\\NEW\\*.*", _A_NORMAL), (Names{"=18"}));
    host::DiscardStaged();
    EXPECT_EQ(search("C:\\D\\AA*.*", _A_NORMAL), (Names{"AA.TXT", "=18"}));
}

// A file read and closed holds nothing: another process opens it exclusively at once.
// Opened again here (it is kept ready for that), it holds against the other process as
// any open does, and a file renamed over the name meanwhile is the one read.
TEST(OpenFileSharing, AFileReadAndClosedHoldsNothingAndOpensAgainAsItIsNow) {
    TempInstall install;
    install.write("c/F.BIN", "abc");
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // the folder settled
    auto readAll = [](UINT flags) { return ReadNamed("C:\\F.BIN", flags); };
    EXPECT_EQ(readAll(OF_READ), "abc");
    auto inChild = [&](UINT flags, bool replace) {
        if (!replace) return OpensInAnotherProcess("C:\\F.BIN", flags);
        return testkit::InAnotherProcess([&] {
            OFSTRUCT record;
            HFILE file = OpenFile("C:\\F.BIN", &record, flags);
            if (file != HFILE_ERROR) _lclose(file);
            install.write("c/NEW.TMP", "xyz");
            fs::rename(install.driveC / "NEW.TMP", install.driveC / "F.BIN");
            return file != HFILE_ERROR;
        });
    };
    EXPECT_TRUE(inChild(OF_WRITE | OF_SHARE_EXCLUSIVE, false));
    EXPECT_EQ(readAll(OF_READ), "abc");
    OFSTRUCT record;
    HFILE held = OpenFile("C:\\F.BIN", &record, OF_READ | OF_SHARE_EXCLUSIVE);
    ASSERT_NE(held, HFILE_ERROR);
    EXPECT_FALSE(inChild(OF_WRITE, false));
    _lclose(held);
    EXPECT_EQ(readAll(OF_READ), "abc");
    EXPECT_TRUE(inChild(OF_WRITE | OF_SHARE_EXCLUSIVE, true));
    EXPECT_EQ(readAll(OF_READ | OF_SHARE_EXCLUSIVE), "xyz");
}

// Many files read and closed, one after the other: each holds nothing (another process
// opens every one exclusively), and each opens again as it is now, whether another
// process renamed a file over it, wrote it in place or removed it, and whatever was
// closed after it.
TEST(OpenFileSharing, FilesReadAndClosedEarlierOpenAgainAsTheyAreNow) {
    TempInstall install;
    const std::vector<std::string> names = {"A", "B", "C", "D"};
    for (const std::string& name : names) install.write("c/P/" + name + ".BIN", name + "1");
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // the folder settled
    auto readAll = [](const std::string& name, UINT flags) {
        return ReadNamed("C:\\P\\" + name + ".BIN", flags);
    };
    for (int round = 0; round < 2; ++round)
        for (const std::string& name : names)
            EXPECT_EQ(readAll(name, round == 0 ? OF_READ : OF_READ | OF_SHARE_EXCLUSIVE), name + "1");
    for (const std::string& name : names)
        EXPECT_TRUE(OpensInAnotherProcess("C:\\P\\" + name + ".BIN", OF_WRITE | OF_SHARE_EXCLUSIVE))
            << name << ".BIN was held";
    const fs::path p = install.driveC / "P";
    ASSERT_TRUE(testkit::InAnotherProcess([&] {
        install.write("c/P/NEW.TMP", "A2");
        fs::rename(p / "NEW.TMP", p / "A.BIN");
        install.write("c/P/B.BIN", "B2");  // in place: the same file
        return fs::remove(p / "C.BIN");
    }));
    EXPECT_EQ(readAll("A", OF_READ), "A2");
    EXPECT_EQ(readAll("B", OF_READ), "B2");
    EXPECT_EQ(readAll("C", OF_READ), "<none>");
    EXPECT_EQ(readAll("D", OF_READ), "D1");
}

// A process allowed few descriptors reads more files than it may hold open at once:
// what is kept for later opens gives way.
TEST(OpenFileSharing, FewDescriptorsAllowedStillOpenEveryFile) {
    TempInstall install;
    for (int i = 0; i < 200; ++i) install.write("c/P/F" + std::to_string(i) + ".BIN", "x");
    EXPECT_TRUE(testkit::InAnotherProcess([] {
        struct rlimit limit {};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 48;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
        for (int i = 0; i < 200; ++i)
            if (ReadNamed("C:\\P\\F" + std::to_string(i) + ".BIN", OF_READ) != "x") return false;
        return true;
    }));
}
