// The two user-interface calls of Win32 the window program makes. The box
// itself is drawn by whoever plugs in with win32::setMessageBoxHandler (the
// form library does, at start-up); without one, MessageBoxA fails.
#pragma once

#include <functional>

#include "platform/win32/win32.h"

#define IDOK 1
#define SW_SHOWNORMAL 1
#define WINAPI

typedef void* HINSTANCE;

// The program's entry, as Windows calls it; the program defines it and the
// platform's start-up calls it.
int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine,
                   int nCmdShow);

// The button value that closed the box, or 0 when the box could not be shown
// (GetLastError says why). Only MB_OK is supported.
int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);

// printf-like into a buffer of at most 1024 characters, as the Win32 call:
// %[-][#][0][width][.precision][h|l]type with type c d i u x X s and %%.
// Returns the characters written, without the terminating NUL.
int wsprintfA(LPSTR buffer, LPCSTR format, ...);

namespace win32 {

// Shows one modal box with an OK button, owned by `owner`; returns IDOK, or
// 0 with SetLastError when `owner` is not a window.
using MessageBoxHandler = std::function<int(HWND owner, LPCSTR text, LPCSTR caption)>;

// Returns the handler it replaced. An empty function removes it.
MessageBoxHandler setMessageBoxHandler(MessageBoxHandler handler);

}  // namespace win32
