// The Windows 3.x calls that the setup logic makes, and nothing else crosses this line.
// The types and constants are in platform/win/windef.h, which this header includes; the
// definitions of the calls live in files.cpp, profiles.cpp, window.cpp, dialog.cpp and
// the host layer beneath them.
#pragma once

#include "platform/win/windef.h"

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
