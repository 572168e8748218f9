/*
 * Drives the X command-line tools through a shell and turns their text output into window ids,
 * geometry and yes-or-no answers. EnsureDisplay has to succeed first, because it sets the DISPLAY
 * that every tool started through Shell inherits. VisibleWindows is the base query: the waits by
 * class and name, and ClickForNewWindow, call it repeatedly through Until, while IsShown, WaitGone
 * and WaitFocus work on a single id. Input functions discard the tool's result and end with
 * Settle, so a caller confirms an effect by waiting for a window or for focus.
 */
#include "tests/desktop/xsession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

namespace desktop_test {

namespace {

// Zero while this process owns no server; set only after Xvfb has reported its display number.
pid_t g_server = 0;

// Runs at normal exit. The waitpid holds the exit back until the server has ended and leaves no
// zombie.
void StopServer() {
    if (g_server > 0) {
        kill(g_server, SIGTERM);
        waitpid(g_server, nullptr, 0);
        g_server = 0;
    }
}

// Xvfb writes its display number to the descriptor named by -displayfd once it is ready.
bool StartXvfb(std::string& display) {
    // Descriptors from pipe() stay open across exec, so the number passed in the child's argument
    // list is still valid inside Xvfb.
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(fds[0]);
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // the server ends with the test process
        std::string fd = std::to_string(fds[1]);
        // Only standard output and error are silenced; the display number travels over the pipe.
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
               "-nolisten", "tcp", static_cast<char*>(nullptr));
        // _exit skips the atexit handlers and stdio buffers that the child copied from the test
        // process.
        _exit(127);
    }
    // With the parent's copy of the write end closed, a child that dies, for instance because Xvfb
    // is not installed, gives end of file at once instead of using up the 15 seconds.
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The number may arrive in pieces, so reading goes on until the newline; the 200 ms poll lets
    // the deadline be checked in between.
    while (std::chrono::steady_clock::now() < deadline) {
        if (poll(&p, 1, 200) > 0) {
            char buffer[32];
            ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            number.append(buffer, static_cast<size_t>(n));
            if (number.find('\n') != std::string::npos) break;
        }
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    if (number.empty()) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return false;
    }
    g_server = pid;
    std::atexit(StopServer);
    display = ":" + number;
    return true;
}

// Makes one shell word of any text. A single quote closes the quoted part, adds an escaped quote
// and reopens it: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

// xdotool matches one pattern against the properties it is told to look at; the name
// is filtered here.
std::string SearchCommand(const std::string& classRegex) {
    if (classRegex.empty()) return "xdotool search --onlyvisible --name '.*' 2>/dev/null";
    return "xdotool search --onlyvisible --classname " + Quote(classRegex) + " 2>/dev/null";
}

}  // namespace

bool EnsureDisplay(std::string& why) {
    // The outcome of the first call is kept, failure included, so later calls repeat the same
    // answer and reason without trying again.
    static int state = 0;  // 0 untried, 1 ready, 2 none
    static std::string reason;
    if (state == 0) {
        std::string display;
        if (StartXvfb(display)) {
            setenv("DISPLAY", display.c_str(), 1);
            state = 1;
        } else if (const char* d = std::getenv("DISPLAY"); d != nullptr && *d != 0) {
            state = 1;
        } else {
            state = 2;
            reason = "no X display: neither Xvfb nor DISPLAY is available";
        }
        if (state == 1 && std::system("command -v xdotool >/dev/null 2>&1") != 0) {
            state = 2;
            reason = "xdotool is not installed";
        }
    }
    why = reason;
    return state == 1;
}

// The status is -1 when the command could not be started or its shell was ended by a signal;
// otherwise it is the shell's exit code.
std::string Shell(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (status) *status = -1;
        return out;
    }
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int rc = pclose(pipe);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

namespace {

// The instance part of a window's WM_CLASS ("TRKSETUP" of "TRKSETUP", "TRKSETUP"), empty
// when it has none.
std::string ClassInstance(const std::string& id) {
    std::string out = Shell("xprop -id " + id + " WM_CLASS 2>/dev/null");
    auto first = out.find('"');
    if (first == std::string::npos) return {};
    auto last = out.find('"', first + 1);
    if (last == std::string::npos) return {};
    return out.substr(first + 1, last - first - 1);
}

}  // namespace

// Both patterns are searched for, not matched whole: "SETUP" accepts "TRKSETUP" unless it is
// anchored. The class pattern is read by xdotool and by std::regex, so it must be valid for both.
// A malformed one makes std::regex throw.
std::vector<std::string> VisibleWindows(const std::string& classRegex,
                                        const std::string& nameRegex) {
    std::vector<std::string> ids;
    std::istringstream in(Shell(SearchCommand(classRegex)));
    std::string line;
    std::regex name(nameRegex.empty() ? std::string(".*") : nameRegex);
    // xdotool matches the class without regard to case: the class is checked again here.
    std::regex instance(classRegex.empty() ? std::string(".*") : classRegex);
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::string title = Shell("xdotool getwindowname " + line + " 2>/dev/null");
        if (!title.empty() && title.back() == '\n') title.pop_back();
        if (!std::regex_search(title, name)) continue;
        // Tested after the title, so xprop is started only for windows whose title already fits.
        if (!classRegex.empty() && !std::regex_search(ClassInstance(line), instance)) continue;
        ids.push_back(line);
    }
    return ids;
}

namespace {

// Polls the condition every 50 ms until it holds or the time is up.
template <typename Condition>
bool Until(int timeoutMs, Condition condition) {
    // The condition is tested before the clock, so it runs at least once even with a timeout of 0.
    // A slow condition can overrun the deadline, as it is never interrupted.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace

std::optional<std::string> WaitWindow(const std::string& classRegex,
                                      const std::string& nameRegex, int timeoutMs) {
    std::optional<std::string> found;
    Until(timeoutMs, [&] {
        auto ids = VisibleWindows(classRegex, nameRegex);
        // When several windows match, the last one listed is taken.
        if (!ids.empty()) found = ids.back();
        return found.has_value();
    });
    return found;
}

bool WaitWindowGone(const std::string& classRegex, const std::string& nameRegex,
                    int timeoutMs) {
    return Until(timeoutMs, [&] { return VisibleWindows(classRegex, nameRegex).empty(); });
}

bool IsShown(const std::string& id) {
    int status = 0;
    std::string info = Shell("xwininfo -id " + id + " 2>/dev/null", &status);
    // A destroyed window makes xwininfo fail, and an unmapped one reports another map state; both
    // count as not shown.
    return status == 0 && info.find("Map State: IsViewable") != std::string::npos;
}

bool WaitGone(const std::string& id, int timeoutMs) {
    return Until(timeoutMs, [&] { return !IsShown(id); });
}

bool WaitFocus(const std::string& id, int timeoutMs) {
    return Until(timeoutMs, [&] {
        std::string focus = Shell("xdotool getwindowfocus 2>/dev/null");
        while (!focus.empty() && (focus.back() == '\n' || focus.back() == ' ')) focus.pop_back();
        // Compared as text, so id must be in the decimal form that xdotool prints, as
        // VisibleWindows returns it.
        return focus == id;
    });
}

std::optional<std::string> ClickForNewWindow(int x, int y, int timeoutMs) {
    // Must be taken before the click, since a window counts as new only by its absence from this
    // list.
    std::vector<std::string> before = VisibleWindows("", "");
    ClickAt(x, y);
    std::optional<std::string> found;
    Until(timeoutMs, [&] {
        for (const std::string& id : VisibleWindows("", "")) {
            if (std::find(before.begin(), before.end(), id) == before.end()) found = id;
        }
        return found.has_value();
    });
    return found;
}

bool StillShown(const std::string& classRegex, const std::string& nameRegex, int waitMs) {
    // Waits the full time and then looks once, so a window that closes during the pause is
    // noticed.
    Settle(waitMs);
    return !VisibleWindows(classRegex, nameRegex).empty();
}

// Reads KEY=VALUE lines: "WIDTH=640" splits at index 5 and sets w to 640. Other keys are skipped,
// and fields stay 0 when the query yields nothing.
Geometry WindowGeometry(const std::string& id) {
    Geometry g;
    std::istringstream in(Shell("xdotool getwindowgeometry --shell " + id + " 2>/dev/null"));
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X") g.x = value;
        else if (key == "Y") g.y = value;
        else if (key == "WIDTH") g.w = value;
        else if (key == "HEIGHT") g.h = value;
    }
    return g;
}

void Key(const std::string& keys) {
    // The keys are not quoted, so "Tab Return" reaches xdotool as two keys pressed in turn.
    Shell("xdotool key --delay 30 " + keys + " >/dev/null 2>&1");
    Settle();
}

void Type(const std::string& text) {
    // The "--" lets text that begins with a dash be typed instead of being read as an option.
    Shell("xdotool type --delay 30 -- " + Quote(text) + " >/dev/null 2>&1");
    Settle();
}

void ClickAt(int x, int y) {
    // --sync holds the click back until the pointer has moved.
    Shell("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) +
          " click 1 >/dev/null 2>&1");
    Settle();
}

void Screenshot(const std::string& id, const std::string& path) {
    Settle(200);
    Shell("import -window " + id + " " + Quote(path) + " >/dev/null 2>&1");
}

void Settle(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string ScreenshotDir() {
    const char* build = std::getenv("TRK_BUILD_DIR");
    std::filesystem::path dir = std::filesystem::path(build ? build : ".") / "screenshots";
    std::error_code ec;
    // The error_code overload does not throw on failure; the path is returned either way.
    std::filesystem::create_directories(dir, ec);
    return dir.string();
}

}  // namespace desktop_test
