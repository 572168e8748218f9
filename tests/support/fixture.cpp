/*
 * Builds a throwaway Windows installation in host folders and points the process-wide host layer,
 * task state and user interface at it, with helpers that look at files from the DOS side, the host
 * side or a second process. Constructing a TempInstall makes the folders, then install()
 * configures and connects everything; clear() repeats that on emptied drives, and the destructor
 * disconnects before it deletes. Because the connected state is global, one TempInstall is to be
 * alive at a time.
 */
#include "tests/support/fixture.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/host/imagedrive.h"
#include "platform/host/sys/confined.h"
#include "task/task.h"
#include "tools/nemodule/nemodule.h"

namespace testkit {

namespace {

// The prompt hook is a plain function with no object argument, so the double it forwards to is
// kept here; while this is null, prompts are answered false.
RecordingBackend* g_promptTarget = nullptr;

bool ForwardPrompt(const char* file) {
    return g_promptTarget != nullptr && g_promptTarget->filePrompt(file);
}

}  // namespace

std::vector<uint8_t> ReadDosFile(const std::string& dosName) {
    OFSTRUCT record;
    const HFILE file = OpenFile(dosName.c_str(), &record, OF_READ);
    std::vector<uint8_t> bytes;
    if (file == HFILE_ERROR) return bytes;
    uint8_t chunk[4096];
    for (;;) {
        const UINT got = _lread(file, chunk, sizeof chunk);
        // A 10000-byte file arrives as 4096, 4096 and 1808 bytes, then a read of 0 ends the loop.
        // A failed read ends it too, and the bytes gathered so far are returned.
        if (got == 0 || got == LFILE_ERROR) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    _lclose(file);
    return bytes;
}

bool DosFileExists(const std::string& dosName) {
    OFSTRUCT record;
    // OF_EXIST opens the file and closes it again, so no handle is left to close.
    return OpenFile(dosName.c_str(), &record, OF_EXIST) != HFILE_ERROR;
}

bool InAnotherProcess(const std::function<bool()>& work) {
    const pid_t child = fork();
    if (child == 0) {
        bool done = false;
        try {
            done = work();
        } catch (...) {
        }
        // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
        // which would otherwise happen in both processes. An exception in work arrives here as
        // status 1.
        _exit(done ? 0 : 1);
    }
    if (child < 0) return false;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

OpenElsewhere::OpenElsewhere(const std::filesystem::path& file, int flags) {
    int ready[2];
    // No byte is ever sent: the child's write end closes when its exec succeeds or when it exits,
    // and that end of file lets the parent go on.
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
        int fd = open(file.c_str(), flags);
        if (fd < 0 || dup2(fd, 3) != 3) _exit(1);
        execl("/usr/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent's own copy of the write end must be closed first, or the read below would never
    // see the end of file.
    close(ready[1]);
    char c;
    while (read(ready[0], &c, 1) > 0) {
    }
    close(ready[0]);
}

OpenElsewhere::~OpenElsewhere() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

std::string ReadHostFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteHostFile(const std::filesystem::path& path, const void* data, size_t size) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void WriteHostFile(const std::filesystem::path& path, const std::string& bytes) {
    WriteHostFile(path, bytes.data(), bytes.size());
}

const std::vector<uint8_t>& SetupProgram() {
    static const std::vector<uint8_t> bytes = nemodule::BuildNeModule(
        {nemodule::MakeGroup("ZEZIZEDO", {nemodule::Make16ColorImage(1)}),
         nemodule::MakeGroup("DOS", {nemodule::Make16ColorImage(2)}),
         nemodule::MakeGroup("TUMBREL", {nemodule::Make16ColorImage(3)})});
    return bytes;
}

std::filesystem::path CorpusDir() {
    if (const char* dir = std::getenv("TRK_CORPUS_DIR")) return dir;
    // shared/corpus beside the checkout, or beside a folder that holds it (a worktree
    // kept in a folder of worktrees); the first place when it is nowhere.
    const std::filesystem::path source =
        std::filesystem::path(TRK_TEST_SOURCE_DIR).lexically_normal();
    const std::filesystem::path first = source.parent_path() / "shared" / "corpus";
    std::error_code ignored;
    // For a source of /w/trees/a this tries /w/trees/shared/corpus, /w/shared/corpus and
    // /shared/corpus, then stops at the root, which has no relative part.
    for (std::filesystem::path dir = source; dir.has_relative_path(); dir = dir.parent_path()) {
        const std::filesystem::path corpus = dir.parent_path() / "shared" / "corpus";
        if (std::filesystem::is_directory(corpus, ignored)) return corpus;
    }
    return first;
}

TempInstall::TempInstall() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "trksetup-test-XXXXXX").string();
    // mkdtemp replaces the X's inside pattern, which then holds the real folder name.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    driveC = root / "c";
    driveA = root / "a";
    windows = driveC / "WINDOWS";
    std::filesystem::create_directories(windows);
    std::filesystem::create_directories(driveA);
    config.drives['C'] = driveC;
    config.drives['A'] = driveA;
    config.windowsDir = "C:\\WINDOWS";
    config.programDir = "A:\\";
    install();
}

TempInstall::~TempInstall() {
    // The double and the folders still exist here; the global state has to let go of both before
    // they vanish.
    ui::SetBackend(nullptr);
    g_promptTarget = nullptr;
    host::SetFilePromptHook(nullptr);
    host::Configure(host::HostConfig{});
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

void TempInstall::install() {
    // TRK_TEST_WALK: the host layer reaches paths with the O_NOFOLLOW walk, as on a
    // kernel without openat2.
    host::sys::UseWalk(std::getenv("TRK_TEST_WALK") != nullptr);
    apply();
    ResetTask();
    ui::SetBackend(&ui);
    g_promptTarget = &ui;
    host::SetFilePromptHook(&ForwardPrompt);
}

void TempInstall::apply() {
    std::string error = host::Configure(config);
    // ADD_FAILURE marks the test failed but does not stop it, so the caller runs on.
    if (!error.empty()) ADD_FAILURE() << "host configuration refused: " << error;
}

std::filesystem::path TempInstall::addDrive(char letter) {
    // tolower and toupper are undefined for negative char values, hence the unsigned byte. Either
    // 'd' or 'D' gives the folder root/d and the drive key 'D'.
    const unsigned char byte = static_cast<unsigned char>(letter);
    const std::filesystem::path drive = root / std::string(1, static_cast<char>(std::tolower(byte)));
    std::filesystem::create_directories(drive);
    config.drives[static_cast<char>(std::toupper(byte))] = drive;
    apply();
    return drive;
}

void TempInstall::clear() {
    ui::SetBackend(nullptr);
    // An empty configuration first, so that the host layer no longer works on the folders while
    // they are deleted. The config member itself is kept, so drives added by a test come back
    // empty.
    host::Configure(host::HostConfig{});
    for (const auto& [letter, drive] : config.drives) {
        std::filesystem::remove_all(drive);
        std::filesystem::create_directories(drive);
    }
    std::filesystem::create_directories(windows);
    ui.clear();
    install();
}

void TempInstall::write(const std::string& relative, const std::string& bytes) const {
    // An absolute path would replace root in this join, so relative must not begin with a slash.
    WriteHostFile(root / relative, bytes);
}

void TempInstall::write(const std::string& relative, const void* data, size_t size) const {
    WriteHostFile(root / relative, data, size);
}

std::string TempInstall::read(const std::string& relative) const {
    return ReadHostFile(root / relative);
}

bool TempInstall::exists(const std::string& relative) const {
    return std::filesystem::exists(root / relative);
}

void TempInstall::remove(const std::string& relative) const {
    std::filesystem::remove(root / relative);
}

ImageScratch::ImageScratch() {
    char pattern[] = "/tmp/trk-image-XXXXXX";
    root = mkdtemp(pattern);
}

ImageScratch::~ImageScratch() {
    // The drives are closed before the folder that holds their images is deleted.
    host::CloseImageDrives();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

}  // namespace testkit
