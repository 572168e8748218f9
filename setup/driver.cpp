// The setup driver: the program's entry, the main window, the required-file check, the
// copy of the distribution files.
#include <cstdio>
#include <cstring>

#include "progman/progman.h"
#include "setup/resourceids.h"
#include "setup/setup.h"
#include "task/shared.h"
#include "task/task.h"
#include "tumbrel/tumbrel.h"

namespace {

const char kClassName[] = "TRKSETUP";
const char kWindowTitle[] = "Trosk Manager Install";

const char kRequiredFilesMissing[] =
    "The files ZEZIZEDO.EXE, ZEZIZEDO.INI and ZEZIZEDO.HLP must be copied to your windows "
    "directory before install can be ran.";
const char kDirectoryQuestion[] =
    "Directory '%s' either already exists or is an invalid path name.  Continue?";
const char kCommencing[] =
    "Commencing installation.  Depending on options selected, this process may take "
    "several minutes.";
const char kCopyFailed[] =
    "Unable to copy %s to Trosk Manager data directory.  Insure %s is present in same "
    "directory as TRKSETUP.";
const char kComplete[] =
    "Trosk Manager install process complete.  If installed as shell, restart Windows.  If "
    "not, then start Trosk Manager like any other program.";

constexpr UINT kCopyBufferSize = 2000;

// Shows string `id` of the string table with a null caption.
void ShowStringError(UINT id, HWND owner) {
    char text[128] = {};
    LoadString(Task.Setup.Instance, id, text, sizeof text);
    MessageBox(owner, text, nullptr, MB_OK | MB_ICONEXCLAMATION);
}

// A run in which something could not be written does not end with 0.
int ExitStatus(int code) { return code == 0 && Task.Lost ? LostStatus : code; }

// The end of a refused run: the main window goes without WM_CLOSE or a quit message.
int EndWith(int code) {
    DestroyWindow(Task.Setup.MainWindow);
    Task.Setup.MainWindow = nullptr;
    return ExitStatus(code);
}

// Windows directory as every later step uses it: letters A-Z lower-cased, and a root
// such as "c:\" cut to "c:" so that "%s\name" gives a single backslash.
void ReadWindowsDir() {
    char* dir = Task.Setup.WindowsDir;
    std::memset(dir, 0, sizeof Task.Setup.WindowsDir);
    GetWindowsDirectory(dir, sizeof Task.Setup.WindowsDir);
    dir[sizeof Task.Setup.WindowsDir - 1] = '\0';
    LowerCaseDos(dir);
    if (std::strlen(dir) == 3) dir[2] = '\0';
}

void ReportCopyFailure(const char* name) { Report("Install Error", kCopyFailed, name, name); }

// A copy that could not be written: reported as a failed copy, and the run counts as lost.
void ReportLostCopy(const char* name) { ReportLoss("Install Error", kCopyFailed, name, name); }

}  // namespace

int PASCAL WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show) {
    (void)commandLine;
    (void)show;

    // 1. The class is registered once for all instances.
    Task.Setup.Instance = instance;
    if (previous == nullptr && RegisterMainClass() == -1) {
        ShowStringError(IDS_NOCLASS, nullptr);
        return -1;
    }

    // 2. The main window owns every message box; it stays minimized and is never drawn.
    Task.Setup.MainWindow =
        CreateWindow(kClassName, kWindowTitle, WS_THICKFRAME | WS_CLIPCHILDREN, CW_USEDEFAULT,
                     0, CW_USEDEFAULT, 0, nullptr, nullptr, instance, nullptr);
    if (Task.Setup.MainWindow == nullptr) {
        ShowStringError(IDS_NOWINDOW, nullptr);
        return 2;
    }
    ShowWindow(Task.Setup.MainWindow, SW_SHOWMINIMIZED);

    // 3., 4. The shell's own files must already lie in the Windows directory.
    ReadWindowsDir();
    if (CheckRequiredFiles() == 0) {
        NoteFailure(kRequiredFilesMissing);
        MessageBox(Task.Setup.MainWindow, kRequiredFilesMissing, "Install",
                   MB_OK | MB_ICONEXCLAMATION);
        return EndWith(0);
    }

    // 5. The options. A dialog that cannot be shown at all is a failure of the window
    // manager, reported like a main window that cannot be created.
    int result = DialogBox(instance, DLG_OPTIONS, Task.Setup.MainWindow, FINSTALLMSGPROC);
    if (result == -1) {
        ShowStringError(IDS_NOWINDOW, Task.Setup.MainWindow);
        return EndWith(2);
    }
    if (result == 0) return EndWith(0);

    // 6. A directory that cannot be created may still be usable (it may exist already).
    SetupOptions& options = Task.Setup.Options;
    options.DataDir[sizeof options.DataDir - 1] = '\0';
    if (DosCreateDirectory(options.DataDir) != 0) {
        if (ShowReport(MB_YESNO | MB_ICONQUESTION, "Install", kDirectoryQuestion,
                       options.DataDir) == IDNO) {
            return EndWith(0);
        }
    }

    Task.Summary.DataDir = options.DataDir;

    // 7. From here on every data file is DataDir followed directly by its name. The field
    // holds at most 127 characters, so the backslash and terminator always fit.
    size_t length = std::strlen(options.DataDir);
    if (length + 2 <= sizeof options.DataDir) {
        options.DataDir[length] = '\\';
        options.DataDir[length + 1] = '\0';
    }

    // 8.
    WriteProfileEntry("Tumbrel Directory", "path", options.DataDir, "zezizedo.ini");
    WriteProfileEntry("Extensions", "fl1", "zezizedo.exe ^.fl1", nullptr);

    // 9.
    if (MessageBox(Task.Setup.MainWindow, kCommencing, "Install Start",
                   MB_OKCANCEL | MB_ICONEXCLAMATION) == IDCANCEL) {
        return EndWith(0);
    }

    // 10.
    if (CopyToDataDir("zezizedo.fl1") == 0) return EndWith(0);
    ++Task.Summary.Folders;  // the root folder
    if (CopyToDataDir("zezizedo.icl") == 0) return EndWith(0);
    Task.Summary.Installed = true;

    // 11. - 13. The conversions report their own failures and never end the run.
    if (options.ConvertTumbrel == 1) ConvertTumbrelSystem();
    if (options.ConvertGroups == 1) {
        SetBusyCursor(Task.Setup.MainWindow);
        ConvertProgramGroups();
        RestoreBusyCursor();
    }
    if (options.InstallAsShell == 1) {
        WriteProfileEntry("Boot", "shell", "zezizedo.exe", "system.ini");
    }

    // 14. The loop shows the completion message and ends with the quit message.
    PostMessage(Task.Setup.MainWindow, WM_SETUPDONE, 0, 0);
    MSG msg{};
    while (GetMessage(&msg, nullptr, 0, 0)) {
        TranslateMessage(&msg);
        DispatchMessage(&msg);
    }
    return ExitStatus(static_cast<int16_t>(msg.wParam));
}

LRESULT WNDPROC(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE:
        case WM_SIZE:
            return 0;
        case WM_PAINT: {
            PAINTSTRUCT paint{};
            BeginPaint(window, &paint);
            EndPaint(window, &paint);
            return 0;
        }
        case WM_CLOSE:
            DestroyWindow(window);
            if (Task.Setup.MainWindow == window) Task.Setup.MainWindow = nullptr;
            PostQuitMessage(0);
            return 0;
        case WM_SETUPDONE:
            MessageBox(window, kComplete, "Install Complete", MB_OK | MB_ICONINFORMATION);
            PostMessage(window, WM_CLOSE, 0, 0);
            return 0;
        default:
            return DefWindowProc(window, message, wParam, lParam);
    }
}

int16_t RegisterMainClass() {
    WNDCLASS windowClass{};
    windowClass.style = 0;
    windowClass.lpfnWndProc = WNDPROC;
    windowClass.cbClsExtra = 0;
    windowClass.cbWndExtra = 0;
    windowClass.hInstance = Task.Setup.Instance;
    windowClass.hIcon = LoadIcon(Task.Setup.Instance, ICON_ZEZIZEDO);
    windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_WINDOW + 1));
    windowClass.lpszMenuName = nullptr;
    windowClass.lpszClassName = kClassName;
    return RegisterClass(&windowClass) != 0 ? 0 : -1;
}

int16_t CheckRequiredFiles() {
    static const char* const kNames[] = {"zezizedo.exe", "zezizedo.ini", "zezizedo.hlp"};
    for (const char* name : kNames) {
        char path[160];
        std::snprintf(path, sizeof path, "%s\\%s", Task.Setup.WindowsDir, name);
        OFSTRUCT record{};
        if (OpenFile(path, &record, OF_EXIST) == HFILE_ERROR) return 0;
    }
    return 1;
}

int16_t CopyToDataDir(const char* name) {
    OFSTRUCT sourceRecord{};
    HFILE source = OpenFile(name, &sourceRecord, OpenReadMode);
    if (source == HFILE_ERROR) {
        ReportCopyFailure(name);
        return 0;
    }

    // The target is created only once the source is open, so a missing source leaves
    // nothing behind.
    char target[sizeof Task.Setup.Options.DataDir + 16];
    int formed = std::snprintf(target, sizeof target, "%s%s", Task.Setup.Options.DataDir, name);
    OFSTRUCT targetRecord{};
    HFILE destination = HFILE_ERROR;
    if (formed > 0 && static_cast<size_t>(formed) < sizeof target) {
        destination = OpenFile(target, &targetRecord, OpenCreateMode);
    }
    if (destination == HFILE_ERROR) {
        _lclose(source);
        ReportLostCopy(name);
        return 0;
    }

    // A read error or a write that takes fewer bytes than asked leaves an incomplete copy:
    // that is a failed copy, reported like any other.
    static BYTE buffer[kCopyBufferSize];
    bool readWhole = true;
    bool written = true;
    UINT count = _lread(source, buffer, kCopyBufferSize);
    while (count != 0) {
        if (count == LFILE_ERROR || count > kCopyBufferSize) {
            readWhole = false;
            break;
        }
        if (!WriteAll(destination, buffer, count)) {
            written = false;
            break;
        }
        count = _lread(source, buffer, kCopyBufferSize);
    }

    _lclose(source);
    if (_lclose(destination) == HFILE_ERROR) written = false;
    if (!written) {
        ReportLostCopy(name);
        return 0;
    }
    if (!readWhole) {
        ReportCopyFailure(name);
        return 0;
    }
    return 1;
}
