// The Windows 3.x calls that the setup logic makes, and nothing else crosses this line.
// Types, constants and declarations in one header; the definitions live in files.cpp,
// profiles.cpp, window.cpp, dialog.cpp and the host layer beneath them.
#pragma once

#include <cstdint>

// ---- Basic types --------------------------------------------------------------------
typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef int32_t LONG;
typedef uint16_t ATOM;
typedef uint16_t WPARAM;   // 16 bits, as on Windows 3.x
typedef int32_t LPARAM;
typedef int32_t LRESULT;
typedef char* LPSTR;
typedef const char* LPCSTR;

#define TRUE 1
#define FALSE 0
#define CALLBACK
#define PASCAL

// Opaque handles. Each names an object of the platform layer.
struct WindowObject;
struct InstanceObject;
struct IconObject;
struct CursorObject;
struct BrushObject;
struct MenuObject;
struct DcObject;
typedef WindowObject* HWND;
typedef InstanceObject* HINSTANCE;
typedef IconObject* HICON;
typedef CursorObject* HCURSOR;
typedef BrushObject* HBRUSH;
typedef MenuObject* HMENU;
typedef DcObject* HDC;

typedef int HFILE;
#define HFILE_ERROR (-1)
// _lread and _lwrite report a failure with this count.
#define LFILE_ERROR ((UINT)-1)

typedef LRESULT (*WNDPROCFN)(HWND, UINT, WPARAM, LPARAM);
typedef BOOL (*DLGPROC)(HWND, UINT, WPARAM, LPARAM);

// A resource named by number instead of by text.
#define MAKEINTRESOURCE(i) ((LPCSTR)(uintptr_t)(WORD)(i))
#define IS_INTRESOURCE(p) (((uintptr_t)(p)) <= 0xFFFFu)

struct POINT {
    int x;
    int y;
};

struct RECT {
    int left;
    int top;
    int right;
    int bottom;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};

struct PAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
    BOOL fRestore;
    BOOL fIncUpdate;
    BYTE rgbReserved[16];
};

struct WNDCLASS {
    UINT style;
    WNDPROCFN lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
};

struct OFSTRUCT {
    BYTE cBytes;
    BYTE fFixedDisk;
    WORD nErrCode;
    BYTE reserved[4];
    char szPathName[128];
};

// The DOS error codes that OpenFile leaves in nErrCode and DosCreateDirectory returns.
enum DosError : int {
    DOS_OK = 0,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_PATH_NOT_FOUND = 3,  // also a name that is no DOS name
    ERROR_TOO_MANY_OPEN_FILES = 4,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_ACCESS = 12,
    ERROR_INVALID_DRIVE = 15,
    ERROR_SHARING_VIOLATION = 32,
};

// ---- Constants ----------------------------------------------------------------------
// OpenFile
#define OF_READ 0x0000
#define OF_WRITE 0x0001
#define OF_READWRITE 0x0002
#define OF_SHARE_EXCLUSIVE 0x0010
#define OF_CANCEL 0x0800
#define OF_CREATE 0x1000
#define OF_PROMPT 0x2000
#define OF_EXIST 0x4000

// _llseek origins
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

// MessageBox
#define MB_OK 0x0000
#define MB_OKCANCEL 0x0001
#define MB_ABORTRETRYIGNORE 0x0002
#define MB_YESNOCANCEL 0x0003
#define MB_YESNO 0x0004
#define MB_RETRYCANCEL 0x0005
#define MB_TYPEMASK 0x000F
#define MB_ICONHAND 0x0010
#define MB_ICONQUESTION 0x0020
#define MB_ICONEXCLAMATION 0x0030
#define MB_ICONINFORMATION 0x0040
#define MB_ICONMASK 0x00F0

#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7

// Window messages
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_SIZE 0x0005
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
#define WM_USER 0x0400

#define SC_CLOSE 0xF060

// Control messages (Windows 3.x numbering)
#define BM_GETCHECK (WM_USER + 0)
#define BM_SETCHECK (WM_USER + 1)
#define EM_LIMITTEXT (WM_USER + 21)

// Window styles
#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_MINIMIZE 0x20000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CLIPSIBLINGS 0x04000000L
#define WS_CLIPCHILDREN 0x02000000L
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
#define WS_GROUP 0x00020000L
#define WS_TABSTOP 0x00010000L
#define DS_MODALFRAME 0x0080L

// Control styles
#define SS_LEFT 0x0000L
#define ES_LEFT 0x0000L
#define ES_AUTOHSCROLL 0x0080L
#define BS_PUSHBUTTON 0x0000L
#define BS_DEFPUSHBUTTON 0x0001L
#define BS_CHECKBOX 0x0002L
#define BS_AUTOCHECKBOX 0x0003L
#define BS_RADIOBUTTON 0x0004L
#define BS_GROUPBOX 0x0007L
#define BS_AUTORADIOBUTTON 0x0009L
#define BS_TYPEMASK 0x000FL

// ShowWindow
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOW 5

#define CW_USEDEFAULT ((int)(short)0x8000)

#define COLOR_WINDOW 5

// System cursors
#define IDC_ARROW MAKEINTRESOURCE(32512)
#define IDC_WAIT MAKEINTRESOURCE(32514)

// ---- KERNEL: files --------------------------------------------------------------------
HFILE OpenFile(LPCSTR name, OFSTRUCT* record, UINT flags);
UINT _lread(HFILE file, void* buffer, UINT count);
UINT _lwrite(HFILE file, const void* buffer, UINT count);
LONG _llseek(HFILE file, LONG offset, int origin);
HFILE _lclose(HFILE file);
UINT GetWindowsDirectory(LPSTR buffer, UINT size);
UINT GetSystemDirectory(LPSTR buffer, UINT size);

// DOS: create one directory level. DOS_OK on success, else ERROR_PATH_NOT_FOUND (also an
// invalid name) or ERROR_ACCESS_DENIED (also when the directory exists).
int DosCreateDirectory(LPCSTR path);

// ---- The C runtime's DOS directory search (dos.h) ------------------------------------
#define _A_NORMAL 0x00
#define _A_SUBDIR 0x10
#define ERROR_NO_MORE_FILES 18

// The search's state lies in `reserved`, as DOS keeps it in the transfer area. The
// entries come in the order of their names; `name` is the DOS name in upper case and
// `attrib` is _A_NORMAL or _A_SUBDIR. The search reads the directory's names only: the
// time, date and size of an entry are not filled in (0).
struct find_t {
    char reserved[21];
    char attrib;
    WORD wr_time;
    WORD wr_date;
    DWORD size;
    char name[13];
};
// The first entry matching a path whose last part may hold '?' and '*' (directories
// too with _A_SUBDIR). 0, or a DOS error: ERROR_PATH_NOT_FOUND, ERROR_NO_MORE_FILES.
unsigned _dos_findfirst(LPCSTR pattern, unsigned attributes, find_t* result);
// The next entry of the search `result` holds; ERROR_NO_MORE_FILES at its end.
unsigned _dos_findnext(find_t* result);

// ---- KERNEL: profiles -----------------------------------------------------------------
int GetPrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                            int size, LPCSTR file);
// The value as Windows reads it, returned as its low 16 bits: -1 comes back as 65535,
// so a caller that wants a signed number casts to int16_t.
UINT GetPrivateProfileInt(LPCSTR section, LPCSTR key, int defaultValue, LPCSTR file);
BOOL WritePrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file);
int GetProfileString(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer, int size);
BOOL WriteProfileString(LPCSTR section, LPCSTR key, LPCSTR value);

// ---- USER: windows, messages, dialogs ---------------------------------------------------
ATOM RegisterClass(const WNDCLASS* windowClass);
HWND CreateWindow(LPCSTR className, LPCSTR title, DWORD style, int x, int y, int width,
                  int height, HWND parent, HMENU menu, HINSTANCE instance, void* param);
BOOL ShowWindow(HWND window, int command);
BOOL DestroyWindow(HWND window);
LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
HDC BeginPaint(HWND window, PAINTSTRUCT* paint);
void EndPaint(HWND window, const PAINTSTRUCT* paint);

BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL GetMessage(MSG* msg, HWND window, UINT first, UINT last);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessage(const MSG* msg);
void PostQuitMessage(int exitCode);

int DialogBox(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC proc);
void EndDialog(HWND dialog, int result);
LRESULT SendDlgItemMessage(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
void SetDlgItemText(HWND dialog, int id, LPCSTR text);
int GetDlgItemText(HWND dialog, int id, LPSTR buffer, int size);
void CheckDlgButton(HWND dialog, int id, UINT check);
HWND GetDlgItem(HWND dialog, int id);
BOOL EnableWindow(HWND window, BOOL enable);
HWND SetFocus(HWND window);
void GetWindowRect(HWND window, RECT* rect);
HWND GetDesktopWindow();
BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);

int LoadString(HINSTANCE instance, UINT id, LPSTR buffer, int size);
HICON LoadIcon(HINSTANCE instance, LPCSTR name);
HCURSOR LoadCursor(HINSTANCE instance, LPCSTR name);
HCURSOR SetCursor(HCURSOR cursor);
HWND SetCapture(HWND window);
void ReleaseCapture();

int MessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT flags);
void MessageBeep(UINT type);

// ---- The program's entry, defined by the setup and handed to the start-up --------------
int PASCAL WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show);
