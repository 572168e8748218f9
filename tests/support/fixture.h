// The installation fixture of the tests, fuzz harnesses and benchmarks: a Windows
// installation in host folders of a fresh temporary folder, with the host layer
// configured on it and the recording user-interface double installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "tests/support/recording_backend.h"

namespace testkit {

// The folders:
//   <root>/c          is drive C:
//   <root>/c/WINDOWS  is C:\WINDOWS (the Windows directory),
//   <root>/a          is A:\ (the program's directory and the current directory),
//   <root>/<letter>   for each drive added.
// The constructor configures the host layer, resets the task state and installs ui as
// the user interface (and as the answer to file prompts); the destructor undoes that and
// removes the folder.
class TempInstall {
public:
    TempInstall();
    ~TempInstall();
    TempInstall(const TempInstall&) = delete;
    TempInstall& operator=(const TempInstall&) = delete;

    std::filesystem::path root;
    std::filesystem::path driveC;   // root/c
    std::filesystem::path driveA;   // root/a
    std::filesystem::path windows;  // root/c/WINDOWS
    host::HostConfig config;
    RecordingBackend ui;

    // Installs config again after a test changed it; fails the test on an error.
    void apply();
    // Makes <root>/<lower-case letter> and configures it as drive `letter`; its path.
    std::filesystem::path addDrive(char letter);
    // Empties every drive, configures the host again (which closes every file and drops
    // the profile cache), resets the task state and the double's records and queues.
    void clear();

    // Files by host path relative to root, such as "c/WINDOWS/WIN.INI".
    void write(const std::string& relative, const std::string& bytes) const;
    void write(const std::string& relative, const void* data, size_t size) const;
    std::string read(const std::string& relative) const;
    bool exists(const std::string& relative) const;
    void remove(const std::string& relative) const;

private:
    void install();
};

// A whole file read through the Windows calls; empty when it cannot be opened.
std::vector<uint8_t> ReadDosFile(const std::string& dosName);
bool DosFileExists(const std::string& dosName);

// Runs `work` in another process (a fork of this one) and waits for it to end: true
// when it returned true there.
bool InAnotherProcess(const std::function<bool()>& work);

// A program that has `file` open (with `flags`) on its descriptor 3 without a lock, as an
// emulator that runs an image has: `sleep`, returned once its exec is done; stopped when
// this goes.
struct OpenElsewhere {
    explicit OpenElsewhere(const std::filesystem::path& file, int flags = 0);
    ~OpenElsewhere();
    OpenElsewhere(const OpenElsewhere&) = delete;
    OpenElsewhere& operator=(const OpenElsewhere&) = delete;
    int pid = -1;
};

// Reads a whole host file; empty when it cannot be read.
std::string ReadHostFile(const std::filesystem::path& path);
// Writes a host file, making its folders.
void WriteHostFile(const std::filesystem::path& path, const std::string& bytes);
void WriteHostFile(const std::filesystem::path& path, const void* data, size_t size);

// A stand-in of trksetup.exe: an NE module with the program's three icon groups
// (ZEZIZEDO, DOS, TUMBREL), each of one 16-colour image (patterns 1, 2 and 3).
const std::vector<uint8_t>& SetupProgram();

// The folder of real Windows files some tests read when it is at hand: TRK_CORPUS_DIR,
// or shared/corpus beside the source tree (or beside a folder above it); the tests that
// read it are skipped where it is not.
std::filesystem::path CorpusDir();

// A fresh temporary folder for the image tests: at the end the image drives are closed
// (their locks released) and the folder removed.
class ImageScratch {
public:
    ImageScratch();
    ~ImageScratch();
    ImageScratch(const ImageScratch&) = delete;
    ImageScratch& operator=(const ImageScratch&) = delete;
    std::filesystem::path path() const { return root; }
    std::filesystem::path root;
};

}  // namespace testkit
