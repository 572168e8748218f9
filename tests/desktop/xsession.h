// What the desktop tests need of X: a private virtual display for the test process, and
// a person's hands on it (xdotool: keys, typing, mouse clicks), plus screenshots.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace desktop_test {

// Starts a private Xvfb (1024 x 768) for this process, once, and points DISPLAY at it;
// without Xvfb an existing DISPLAY is used. False, with the reason, when there is no
// display or no xdotool: the caller skips.
bool EnsureDisplay(std::string& why);

// Runs a shell command and returns its standard output; status gets the exit status.
std::string Shell(const std::string& command, int* status = nullptr);

struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
};

// A visible window whose WM_CLASS instance and name match (regular expressions, matched
// with case as written, empty for any), waited for up to timeoutMs. The X window id, as
// text. The case matters: the program's minimized main window ("trksetup") has the same
// title as its options dialog ("TRKSETUP").
std::optional<std::string> WaitWindow(const std::string& classRegex,
                                      const std::string& nameRegex, int timeoutMs = 30000);
// True when no visible window matches any more within timeoutMs.
bool WaitWindowGone(const std::string& classRegex, const std::string& nameRegex,
                    int timeoutMs = 30000);
// The window still shows after waiting waitMs (for checks that nothing happened).
bool StillShown(const std::string& classRegex, const std::string& nameRegex, int waitMs = 400);
std::vector<std::string> VisibleWindows(const std::string& classRegex,
                                        const std::string& nameRegex);

// The window with this id is mapped and viewable.
bool IsShown(const std::string& id);
// True once the window with this id no longer shows (unmapped or destroyed).
bool WaitGone(const std::string& id, int timeoutMs = 30000);
// True once the window with this id has the keyboard focus: keys typed from then on
// reach it. A window that shows may not have it yet.
bool WaitFocus(const std::string& id, int timeoutMs = 30000);
// Clicks at screen pixels and waits for a window that did not show before the click
// (a menu, say). Its id, or nullopt when none came within timeoutMs.
std::optional<std::string> ClickForNewWindow(int x, int y, int timeoutMs = 30000);
Geometry WindowGeometry(const std::string& id);

void Key(const std::string& keys);         // xdotool key names: "Return", "alt+F4"
void Type(const std::string& text);        // types the text as keystrokes
void ClickAt(int x, int y);                // left button at screen pixels
void Screenshot(const std::string& id, const std::string& path);
// Pauses the caller so the program can draw and take the keys.
void Settle(int ms = 150);

// Where screenshots go: $TRK_BUILD_DIR/screenshots (made on demand).
std::string ScreenshotDir();

}  // namespace desktop_test
