// The option dialogs: the options dialog, the Tumbrel version dialog and the help dialog,
// with their small helpers.
#include <cstdio>
#include <cstring>

#include "setup/resourceids.h"
#include "setup/setup.h"
#include "task/task.h"

// Collects the choices of a setup run into Task.Setup.Options, which WinMain reads once the
// options dialog has ended. The options and version dialogs share one message procedure, which
// calls an init and a command function for each; the help dialog handles its own messages. The
// options dialog opens the other two modally, so it stays underneath until they end.
// Task.Setup.Instance and Task.Setup.WindowsDir must be filled in before it opens.
static_assert(IDC_VERSION20 == TumbrelV20 && IDC_VERSION30 == TumbrelV30 &&
                  IDC_VERSION31 == TumbrelV31,
              "a version's radio button has the version's code as its id");

namespace {

// Counts characters without the terminator, so DataDir needs at least 128 bytes: InstallCommand
// writes its terminator at index 127.
constexpr int kDirectoryLimit = 127;

// Returns exactly 1 or 0, since WinMain compares the options with 1. A box that was disabled
// unchecked reads 0.
int16_t IsChecked(HWND dialog, int id) {
    return SendDlgItemMessage(dialog, id, BM_GETCHECK, 0, 0) == 1 ? 1 : 0;
}

void InitOptionsDialog(HWND dialog) {
    CenterDialog(dialog, 0);
    SendDlgItemMessage(dialog, IDC_DATADIR, EM_LIMITTEXT, kDirectoryLimit, 0);

    // A Windows directory of "c:\windows" proposes "c:\windows\zezizedo"; a root has already been
    // cut to "c:", so it gives "c:\zezizedo" with a single backslash.
    std::snprintf(Task.TextBuffer, sizeof Task.TextBuffer, "%s\\zezizedo",
                  Task.Setup.WindowsDir);
    SetDlgItemText(dialog, IDC_DATADIR, Task.TextBuffer);

    // Without a Tumbrel installation there is nothing to convert: the box is disabled.
    char path[160];
    std::snprintf(path, sizeof path, "%s\\tumbrel.ini", Task.Setup.WindowsDir);
    OFSTRUCT record{};
    // OF_EXIST only tests for the file and closes it again, so there is no handle to release.
    if (OpenFile(path, &record, OF_EXIST) == HFILE_ERROR) {
        EnableWindow(GetDlgItem(dialog, IDC_CONVERTTUMBREL), FALSE);
    } else {
        SendDlgItemMessage(dialog, IDC_CONVERTTUMBREL, BM_SETCHECK, 1, 0);
    }
    SendDlgItemMessage(dialog, IDC_CONVERTGROUPS, BM_SETCHECK, 1, 0);
    SendDlgItemMessage(dialog, IDC_INSTALLASSHELL, BM_SETCHECK, 1, 0);
}

void InstallCommand(HWND dialog) {
    SetupOptions& options = Task.Setup.Options;
    std::memset(options.DataDir, 0, sizeof options.DataDir);
    GetDlgItemText(dialog, IDC_DATADIR, options.DataDir, kDirectoryLimit + 1);
    options.DataDir[kDirectoryLimit] = '\0';

    // Only an empty field is refused, and the dialog stays open for another try. Whether the
    // directory can be created is found out later, in WinMain.
    if (IsFieldComplete(options.DataDir, 0) == 0) {
        MessageBeep(0);
        char text[128] = {};
        LoadString(Task.Setup.Instance, IDS_FIELDMISSING, text, sizeof text);
        MessageBox(dialog, text, nullptr, MB_OK | MB_ICONINFORMATION);
        SetFocus(GetDlgItem(dialog, IDC_DATADIR));
        return;
    }

    options.ConvertTumbrel = IsChecked(dialog, IDC_CONVERTTUMBREL);
    options.InstallAsShell = IsChecked(dialog, IDC_INSTALLASSHELL);
    options.ConvertGroups = IsChecked(dialog, IDC_CONVERTGROUPS);
    if (options.ConvertTumbrel == 0) {
        EndDialog(dialog, 1);
        return;
    }

    // Versions 3.3 and 3.4 name themselves in tumbrel.ini; older ones are asked for.
    char version[6] = {};
    // The buffer keeps five characters, enough to tell a longer version apart: "3.3.12" is cut to
    // "3.3.1", matches neither text below and leads to the question.
    GetPrivateProfileString("Tumbrel Directory", "version", "", version, sizeof version,
                            "tumbrel.ini");
    version[sizeof version - 1] = '\0';
    if (std::strcmp(version, "3.3") == 0) {
        options.VersionCode = TumbrelV33;
        EndDialog(dialog, 2);
    } else if (std::strcmp(version, "3.4") == 0) {
        options.VersionCode = TumbrelV34;
        EndDialog(dialog, 2);
    } else {
        // The result is not needed: the version dialog stores its choice in VersionCode itself,
        // and even its Cancel lets the installation go on.
        DialogBox(Task.Setup.Instance, DLG_VERSIONS, dialog, VERSIONSMSGPROC);
        EndDialog(dialog, 1);
    }
}

void OptionsCommand(HWND dialog, WPARAM command) {
    if (command == IDC_HELP) DialogBox(Task.Setup.Instance, DLG_HELP, dialog, HELPMSGPROC);
    if (command == IDOK) InstallCommand(dialog);
}

void InitVersionsDialog(HWND dialog) {
    // Only the first opening sets the 2.0 default; a later one keeps the code already stored.
    if (Task.VersionDialogOpened == 0) {
        Task.VersionDialogOpened = 1;
        Task.Setup.Options.VersionCode = TumbrelV20;
    }
    std::memset(Task.RadioIds, 0, sizeof Task.RadioIds);
    Task.RadioIds[0] = IDC_VERSION20;
    CheckRadioByValue(dialog, Task.RadioIds, Task.Setup.Options.VersionCode);
}

void VersionsCommand(HWND dialog, WPARAM command) {
    switch (command) {
        case IDC_VERSION20:
        case IDC_VERSION30:
        case IDC_VERSION31:
            // Taken at once, so the choice survives Cancel as well as OK.
            Task.Setup.Options.VersionCode = static_cast<int16_t>(command);
            break;
        case IDOK:
            EndDialog(dialog, 1);
            break;
        default:
            break;
    }
}

// The procedure of a dialog that Cancel ends with 0 and Close acts exactly like Cancel:
// the dialog's own start and other commands are given.
BOOL CancellableDialog(HWND dialog, UINT message, WPARAM wParam, void (*init)(HWND),
                       void (*command)(HWND, WPARAM)) {
    switch (message) {
        case WM_INITDIALOG:
            init(dialog);
            return TRUE;
        // The handlers get only the control id, not lParam, so ids they don't know, such as that
        // of the directory field, pass without effect.
        case WM_COMMAND:
            if (wParam == IDCANCEL)
                EndDialog(dialog, 0);
            else
                command(dialog, wParam);
            return TRUE;
        case WM_CLOSE:
            PostMessage(dialog, WM_COMMAND, IDCANCEL, 0);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

// Ends with 0 on Cancel, 2 when tumbrel.ini names version 3.3 or 3.4, and 1 otherwise. WinMain
// stops on 0 and treats 1 and 2 alike.
BOOL FINSTALLMSGPROC(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    (void)lParam;
    return CancellableDialog(dialog, message, wParam, InitOptionsDialog, OptionsCommand);
}

BOOL VERSIONSMSGPROC(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    (void)lParam;
    return CancellableDialog(dialog, message, wParam, InitVersionsDialog, VersionsCommand);
}

BOOL HELPMSGPROC(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    (void)lParam;
    if (message != WM_COMMAND) return FALSE;
    // Only OK ends the help; Esc and Close arrive as a cancel command and are passed over.
    if (wParam == IDOK) EndDialog(dialog, 1);
    return TRUE;
}

// Keeps the window's size and moves it only. A desktop 640 wide and a window 101 wide give x = 320
// - 50 = 270, where halving the difference would give 269. A positive verticalOffset moves the
// window down from the centre.
void CenterDialog(HWND window, int16_t verticalOffset) {
    RECT rect{};
    RECT desktop{};
    GetWindowRect(window, &rect);
    GetWindowRect(GetDesktopWindow(), &desktop);
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    const int desktopWidth = desktop.right - desktop.left;
    const int desktopHeight = desktop.bottom - desktop.top;
    // Each half is taken on its own (truncating toward zero), so x may differ by one from
    // (desktopWidth - width) / 2.
    const int x = desktopWidth / 2 - width / 2;
    int y = desktopHeight / 2 - height / 2;
    if (verticalOffset != 0) y += verticalOffset;
    MoveWindow(window, x, y, width, height, FALSE);
}

// An optional field passes whatever its text, even null; a required one needs at least one
// character.
int16_t IsFieldComplete(const char* text, int16_t optional) {
    if (optional != 0) return 1;
    return (text != nullptr && text[0] != '\0') ? 1 : 0;
}

// Checks the button whose id equals value and clears the others listed. A zero id marks an unused
// slot and is skipped, so buttons not listed keep their state.
int16_t CheckRadioByValue(HWND dialog, const WORD ids[3], int16_t value) {
    for (int i = 0; i < 3; ++i) {
        if (ids[i] == 0) continue;
        CheckDlgButton(dialog, ids[i], static_cast<int>(ids[i]) == value ? 1 : 0);
    }
    return value;
}
