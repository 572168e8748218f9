// The line of progress on standard error.
#include "platform/host/progress.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/host/sys/text.h"

namespace host {

namespace {

// What progress lines keep for the process: how long work runs before a line is shown,
// and the drive letter each image was given.
struct ProgressState {
    std::chrono::milliseconds delay{1000};
    std::map<std::string, std::string> letters;
};

// The static is built on first use, so a call made during another file's static initialisation
// still finds it ready.
ProgressState& Kept() {
    static ProgressState state;
    return state;
}

std::chrono::milliseconds& Delay() { return Kept().delay; }

constexpr std::chrono::milliseconds kInterval{100};

// Text someone else chose (an image's name) goes to the terminal with its control bytes
// masked.
using sys::Masked;

// Loops because write may take only part of the text. An interrupted call is retried; on any other
// failure the rest of the text is dropped without a report. It can change errno, so its callers
// save and restore it.
void WriteAll(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = write(2, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

std::string Bytes(unsigned long long n) {
    char text[32];
    // Shifts round down: 10485759 bytes give "10239 KB", one byte more gives "10 MB".
    if (n < 10ULL << 20)
        std::snprintf(text, sizeof text, "%llu KB", n >> 10);
    else
        std::snprintf(text, sizeof text, "%llu MB", n >> 20);
    return text;
}

}  // namespace

namespace {
// The progress leaves errno as it was: the work's callers read it.
bool IsTerminal() {
    const int saved = errno;
    const bool terminal = isatty(2) == 1;
    errno = saved;
    return terminal;
}
}  // namespace

Progress::Progress(const std::string& what)
    : what_(Masked(what)), terminal_(IsTerminal()), start_(std::chrono::steady_clock::now()) {}

Progress::~Progress() {
    const int saved = errno;
    // width_ is the longest line shown so far, so this many spaces blank whatever is left on it.
    if (shown_) WriteAll("\r" + std::string(width_, ' ') + "\r");
    errno = saved;
}

bool Progress::Due() const {
    if (!terminal_) return false;
    const auto now = std::chrono::steady_clock::now();
    // last_ holds no real time until the first Show, hence the test of shown_ before it.
    return now - start_ >= Delay() && (!shown_ || now - last_ >= kInterval);
}

void Progress::Show(unsigned long long done, unsigned long long total) {
    if (!terminal_) return;
    std::string count;
    if (total > 0) {
        // 300 of 400 gives 75; done equal to or past total gives 99.
        const unsigned long long percent = done >= total ? 99 : std::min(99ULL, done * 100 / total);
        count = std::to_string(percent) + "%";
    } else {
        count = Bytes(done);
    }
    std::string line = std::string(program_invocation_short_name) + ": " + what_ + " " + count;
    std::string padded = line;
    // A shorter line must cover the tail of a longer one: going from "10239 KB" to "10 MB" adds
    // three spaces.
    if (padded.size() < width_) padded += std::string(width_ - padded.size(), ' ');
    width_ = line.size() > width_ ? line.size() : width_;
    const int saved = errno;
    WriteAll("\r" + padded);
    errno = saved;
    shown_ = true;
    last_ = std::chrono::steady_clock::now();
}

unsigned long long BytesReadBy(pid_t pid) {
    const std::string file = "/proc/" + std::to_string(pid) + "/io";
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buffer[1024];
    // One byte is kept free for the terminator that strstr needs.
    const ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n <= 0) return 0;
    buffer[n] = '\0';
    const char* at = std::strstr(buffer, "rchar:");
    // The 6 steps over "rchar:", and strtoull skips the blank after it.
    return at == nullptr ? 0 : std::strtoull(at + 6, nullptr, 10);
}

namespace {
std::map<std::string, std::string>& Letters() { return Kept().letters; }

// A path that can't be resolved is returned as given, so it then matches only the same spelling.
std::string RealPath(const std::string& file) {
    char* real = realpath(file.c_str(), nullptr);
    if (real == nullptr) return file;
    std::string path = real;
    std::free(real);
    return path;
}
}  // namespace

void NameImageDrive(const std::string& file, const std::string& letter) {
    // Keyed by resolved path, so a symlink or relative name finds the same entry; naming an image
    // again replaces its letter.
    Letters()[RealPath(file)] = letter;
}

std::string ImageDriveName(const std::string& image) {
    const size_t slash = image.find_last_of('/');
    const std::string leaf = slash == std::string::npos ? image : image.substr(slash + 1);
    auto it = Letters().find(RealPath(image));
    return it == Letters().end() ? leaf : it->second + " (" + leaf + ")";
}

// Due reads the delay at each call, so this also affects Progress objects that already exist.
void SetProgressDelay(std::chrono::milliseconds delay) { Delay() = delay; }

}  // namespace host
