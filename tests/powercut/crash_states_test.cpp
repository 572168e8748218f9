// The power-cut harness itself: the recorder records what changes the folder and nothing
// else (its calls made here through the shared library, as a preloaded program makes
// them), and the states built from records follow the model crash_states.h states.
#include "tests/powercut/crash_states.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fixture.h"

namespace fs = std::filesystem;
using powercut::CrashStates;
using powercut::Op;
using powercut::Tree;

namespace {

// Two tests check the power-cut harness from its two ends, each in a temporary folder of its own.
// The first loads the recorder as a shared library, makes file calls through the pointers found in
// it, then reads the log back as operations and compares their kinds, paths, offsets and data. The
// second needs no recorder: it writes the operations by hand, replays them over a tree read from
// the real folder, and compares the states built at chosen cuts with the expected bytes. Both work
// below the drive folder, while the log, outside files and written state lie beside it, out of
// what is recorded or read as the starting tree.
class PowerCutHarness : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/trk-powercut-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // Symbolic links are resolved here because the recorded paths are later compared as
        // strings with paths built from this root.
        root = fs::canonical(pattern);
        fs::create_directories(root / "drive");
        drive = root / "drive";
    }
    void TearDown() override {
        std::error_code ignored;
        // The overload taking an error code does not throw, so a failed cleanup does not fail the
        // test.
        fs::remove_all(root, ignored);
    }
    fs::path root, drive;
};

// The file of a tree under a '/'-separated path, or null.
const Tree::Node* At(const Tree& tree, const std::string& path) {
    // Walks down one name at a time from the root: "SUB/new" looks up "SUB", then "new" in its
    // entries. An empty path gives the root itself, and the result points into the tree, so it
    // must not outlive it.
    int id = tree.root;
    size_t start = 0;
    while (start < path.size()) {
        size_t slash = path.find('/', start);
        std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        auto it = tree.nodes[id].entries.find(name);
        if (it == tree.nodes[id].entries.end()) return nullptr;
        id = it->second;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return &tree.nodes[id];
}

}  // namespace

TEST_F(PowerCutHarness, TheRecorderRecordsEveryChangeBelowTheFolderAndNothingElse) {
    const fs::path log = root / "log";
    // The folder and the log are named in the environment before the library is loaded, and stay
    // there until it is closed.
    setenv("TRK_POWERCUT_DIR", drive.c_str(), 1);
    setenv("TRK_POWERCUT_LOG", log.c_str(), 1);
    // RTLD_LOCAL keeps the library's symbols out of the global scope, so the plain open and close
    // calls below do not go through it.
    void* shim = dlopen(TRK_POWERCUT_SHIM, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(shim, nullptr) << dlerror();
    auto call = [&](const char* name) {
        void* symbol = dlsym(shim, name);
        // An ASSERT cannot be used in a lambda that returns a value, so a missing symbol is only
        // noted here; the HasFailure check after the lookups stops the test before a null pointer
        // is called.
        EXPECT_NE(symbol, nullptr) << name;
        return symbol;
    };
    auto openat_ = reinterpret_cast<int (*)(int, const char*, int, ...)>(call("openat"));
    auto write_ = reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(call("write"));
    auto pwrite_ = reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(call("pwrite"));
    auto fsync_ = reinterpret_cast<int (*)(int)>(call("fsync"));
    auto renameat2_ = reinterpret_cast<int (*)(int, const char*, int, const char*, unsigned)>(call("renameat2"));
    auto linkat_ = reinterpret_cast<int (*)(int, const char*, int, const char*, int)>(call("linkat"));
    auto unlinkat_ = reinterpret_cast<int (*)(int, const char*, int)>(call("unlinkat"));
    auto mkdirat_ = reinterpret_cast<int (*)(int, const char*, mode_t)>(call("mkdirat"));
    auto syscall_ = reinterpret_cast<long (*)(long, ...)>(call("syscall"));
    auto ftruncate_ = reinterpret_cast<int (*)(int, off_t)>(call("ftruncate"));
    auto copy_ = reinterpret_cast<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned)>(call("copy_file_range"));
    auto syncfs_ = reinterpret_cast<int (*)(int)>(call("syncfs"));
    ASSERT_FALSE(HasFailure());

    // Outside the folder: nothing is recorded.
    testkit::WriteHostFile(root / "outside", "source bytes");
    int outside = openat_(AT_FDCWD, (root / "outside2").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(outside, 0);
    ASSERT_EQ(write_(outside, "x", 1), 1);
    close(outside);

    int folder = open(drive.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(mkdirat_(folder, "SUB", 0755), 0);
    int file = openat_(folder, "SUB/new", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write_(file, "hello", 5), 5);
    // pwrite leaves the file's offset alone: the content becomes "Jello" and the offset stays at
    // 5, which the copy below depends on.
    ASSERT_EQ(pwrite_(file, "J", 1, 0), 1);
    int source = open((root / "outside").c_str(), O_RDONLY | O_CLOEXEC);
    // With null offsets the copy uses and moves both files' own offsets, so the first 6 bytes of
    // the source, "source", land at 5 and the file grows to 11 bytes.
    ASSERT_EQ(copy_(source, nullptr, file, nullptr, 6, 0), 6);
    close(source);
    // Cuts the 11 bytes to 8, so the record must carry the new length.
    ASSERT_EQ(ftruncate_(file, 8), 0);
    ASSERT_EQ(fsync_(file), 0);
    close(file);
    // The structure starts zeroed because the kernel refuses unknown bits that are set; its size
    // is passed along with the call.
    open_how how{};
    how.flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    how.mode = 0600;
    how.resolve = RESOLVE_BENEATH;
    long byOpenat2 = syscall_(SYS_openat2, folder, "other", &how, sizeof how);
    ASSERT_GE(byOpenat2, 0) << std::strerror(errno);
    close(static_cast<int>(byOpenat2));
    ASSERT_EQ(linkat_(folder, "SUB/new", folder, "linked", 0), 0);
    // Flags of 0 let the rename replace the existing SUB/new, whose first file then lives on only
    // as "linked" until the unlink.
    ASSERT_EQ(renameat2_(folder, "other", folder, "SUB/new", 0), 0);
    ASSERT_EQ(unlinkat_(folder, "linked", 0), 0);
    close(folder);
    // The earlier descriptor was opened with O_PATH, which fsync refuses, so the folder is opened
    // again for reading.
    int readable = open(drive.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(fsync_(readable), 0);
    ASSERT_EQ(syncfs_(readable), 0);
    close(readable);
    dlclose(shim);
    unsetenv("TRK_POWERCUT_DIR");
    unsetenv("TRK_POWERCUT_LOG");

    std::vector<Op> ops;
    std::string error;
    ASSERT_TRUE(powercut::ReadLog(log, ops, error)) << error;
    std::string kinds;
    for (const Op& op : ops) kinds += op.kind;
    // One letter per call in order: mkdirat M, creation C, then W for write, pwrite and the copy
    // alike, T for ftruncate, F for fsync, C for openat2, L, N, U, F for the folder and Y for
    // syncfs. A record of outside2 would put an extra C and W in front.
    EXPECT_EQ(kinds, "MCWWWTFCLNUFY");
    ASSERT_EQ(ops.size(), 13u);
    EXPECT_EQ(ops[1].path, (drive / "SUB/new").string());
    EXPECT_EQ(ops[2].data, "hello");
    EXPECT_EQ(ops[3].a, 0);
    EXPECT_EQ(ops[3].data, "J");
    EXPECT_EQ(ops[4].a, 5);  // the copy lands where the writes left off
    EXPECT_EQ(ops[4].data, "source");
    EXPECT_EQ(ops[5].a, 8);
    EXPECT_EQ(ops[7].path, (drive / "other").string());  // the openat2 creation
    EXPECT_EQ(ops[9].path2, (drive / "SUB/new").string());
    EXPECT_EQ(ops[11].a, 1);  // the folder's flush says it is a folder's
}

TEST_F(PowerCutHarness, StatesKeepWhatWasFlushedAndMayLoseTheRest) {
    // Before: drive/a holds "old". The run writes "new" beside it, renames it over a,
    // flushes the file, then the folder.
    testkit::WriteHostFile(drive / "a", "old");
    Tree before;
    std::map<unsigned long long, int> inodes;
    std::string error;
    ASSERT_TRUE(powercut::ReadTree(drive, before, inodes, error)) << error;
    struct stat folder {};
    ASSERT_EQ(stat(drive.c_str(), &folder), 0);
    // Stands for the inode of the file the run creates; it must differ from the real numbers
    // ReadTree puts in the map.
    const unsigned long long fresh = 1ULL << 60;
    const std::string a = (drive / "a").string(), tmp = (drive / "a.new").string();
    std::vector<Op> ops = {
        {'C', fresh, 0600, 0, tmp, "", ""},                 // 0
        {'W', fresh, 0, 0, tmp, "", "ne"},                  // 1
        {'W', fresh, 2, 0, tmp, "", "w"},                   // 2
        {'N', fresh, 0, 0, tmp, a, ""},                     // 3
        {'F', fresh, 0, 0, a, "", ""},                      // 4
        {'F', folder.st_ino, 1, 0, drive.string(), "", ""}, // 5
    };
    CrashStates states(drive, before, inodes);
    ASSERT_TRUE(states.Replay(ops, error)) << error;
    // A cut is the number of operations done before it: 3 falls before the rename, 4 after it, 5
    // after the file's flush and 6 after the folder's. 1 and 2 are not offered.
    EXPECT_EQ(states.CutPoints(), (std::vector<size_t>{0, 3, 4, 5, 6}));

    // The first two choose whether a name change not yet flushed survives; the next three say how
    // many of a file's unflushed writes survive, counted from the first.
    auto none = [](size_t) { return false; };
    auto all = [](size_t) { return true; };
    auto lost = [](int, size_t) { return size_t{0}; };
    auto kept = [](int, size_t count) { return count; };
    auto one = [](int, size_t) { return size_t{1}; };
    auto bytesOf = [](const Tree& tree, const std::string& name) {
        const Tree::Node* node = At(tree, name);
        return node == nullptr ? std::string("<none>") : node->data;
    };
    struct Case {
        const char* name;
        size_t cut;
        std::function<bool(size_t)> keepName;
        std::function<size_t(int, size_t)> keepWrites;
        std::string a, tmp;
    } cases[] = {
        {"before the rename, all lost", 3, none, lost, "old", "<none>"},
        {"before the rename, the creation kept, its bytes lost", 3, all, lost, "old", ""},
        {"before the rename, torn after one write", 3, all, one, "old", "ne"},
        {"the rename kept, the bytes lost: an empty file", 4, all, lost, "", "<none>"},
        {"the rename kept, the bytes kept (a kill)", 4, all, kept, "new", "<none>"},
        {"flushed, the rename lost", 5, none, lost, "old", "<none>"},
        {"flushed, the rename kept", 5, all, lost, "new", "<none>"},
        {"the folder flushed: only the new file", 6, none, lost, "new", "<none>"},
    };
    for (const Case& k : cases) {
        Tree state = states.Build(k.cut, k.keepName, k.keepWrites);
        EXPECT_EQ(bytesOf(state, "a"), k.a) << k.name;
        EXPECT_EQ(bytesOf(state, "a.new"), k.tmp) << k.name;
    }
    // Operations 0 and 3, the creation and the rename, still await the folder's flush at cut 5; at
    // cut 6 nothing does.
    EXPECT_EQ(states.Volatile(5), (std::vector<size_t>{0, 3}));
    EXPECT_TRUE(states.Volatile(6).empty());
    // At cut 4 the rename is kept while the file's bytes are unflushed, so one file is reported;
    // at cut 5 the flush has come first.
    EXPECT_EQ(states.RenamedBeforeFlushed(4, all, lost).size(), 1u);
    EXPECT_TRUE(states.RenamedBeforeFlushed(5, all, lost).empty());

    // A state written out and read back is the same tree.
    Tree state = states.Build(4, all, kept);
    powercut::WriteTree(state, root / "written");
    Tree back;
    ASSERT_TRUE(powercut::ReadTree(root / "written", back, inodes, error)) << error;
    EXPECT_EQ(powercut::Digest(back), powercut::Digest(state));
    // Guards against a digest that is the same for every tree: a holds "new" here and "old"
    // before.
    EXPECT_NE(powercut::Digest(back), powercut::Digest(before));
}
