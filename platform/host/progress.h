// A line of progress on standard error for work that takes over a second (reading a big
// volume, checking it, copying an image), when standard error is a terminal: it counts up
// in place ("trksetup: reading C: (disk.img) 41%"), rewritten with a carriage return, and
// is cleared when the work is done. Nothing is written when standard error is no terminal,
// so that scripts and logs see no change.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace host {

class Progress {
public:
    // `what` says the work ("reading C: (disk.img)"); shown printable.
    explicit Progress(const std::string& what);
    ~Progress();  // clears the line, if one was shown
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // True when a new line is due: standard error is a terminal, the work has run for the
    // delay, and the line was last written a tenth of a second ago or more. Cheap.
    bool Due() const;
    // Shows `done` of `total` bytes as a percentage (at most 99 until the work ends), or,
    // with `total` 0, the bytes counted.
    void Show(unsigned long long done, unsigned long long total);

private:
    std::string what_;
    bool terminal_ = false;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_, last_;
    size_t width_ = 0;
};

// The bytes a running child process has read so far (rchar in /proc/PID/io), 0 when
// unknown: how far mtools or fsck.fat has come.
unsigned long long BytesReadBy(pid_t pid);

// Tells the progress of an image's work which drive it is: ImageDriveName then gives
// "C: (disk.img)" for the image at `file` (any name of it), else "disk.img".
void NameImageDrive(const std::string& file, const std::string& letter);
std::string ImageDriveName(const std::string& image);

// How long work runs before its progress is shown: a second, lowered by the tests.
void SetProgressDelay(std::chrono::milliseconds delay);

}  // namespace host
