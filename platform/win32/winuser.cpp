#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/win32/winuser.h"

#define ERROR_CANNOT_COMPLETE_UI 1003u  // no window system to show the box

namespace win32 {
namespace {

MessageBoxHandler& handler() {
    static MessageBoxHandler h;
    return h;
}

}  // namespace

MessageBoxHandler setMessageBoxHandler(MessageBoxHandler h) {
    std::swap(handler(), h);
    return h;
}

}  // namespace win32

int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    // Only the plain OK box exists here; any other style would need answers
    // (Yes/No, Retry) that nothing provides.
    if (uType != MB_OK) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const win32::MessageBoxHandler& h = win32::handler();
    if (!h) {
        SetLastError(ERROR_CANNOT_COMPLETE_UI);
        return 0;
    }
    return h(hWnd, lpText ? lpText : "", lpCaption ? lpCaption : "Error");
}

namespace {

constexpr size_t WSPRINTF_LIMIT = 1024;  // as the Win32 call, NUL included

}  // namespace

int wsprintfA(LPSTR buffer, LPCSTR format, ...) {
    std::string out;
    va_list args;
    va_start(args, format);
    for (const char* f = format; *f != '\0';) {
        if (*f != '%') {
            out += *f++;
            continue;
        }
        const char* start = f++;
        if (*f == '%') {
            out += '%';
            ++f;
            continue;
        }
        while (*f == '-' || *f == '#' || *f == '0') ++f;
        while (*f >= '0' && *f <= '9') ++f;
        if (*f == '.') {
            ++f;
            while (*f >= '0' && *f <= '9') ++f;
        }
        char size = 0;
        if (*f == 'h' || *f == 'l') size = *f++;
        const char type = *f++;
        // The conversion without its size prefix: h and l only say how wide the
        // argument is, which the promotions below already handle.
        std::string conversion(start, static_cast<size_t>(f - start - (size ? 2 : 1)));
        char piece[WSPRINTF_LIMIT];
        switch (type) {
        case 'd':
        case 'i': {
            long v = size == 'l' ? va_arg(args, long) : va_arg(args, int);
            if (size == 'h') v = static_cast<short>(v);
            std::snprintf(piece, sizeof piece, (conversion + "ld").c_str(), v);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            unsigned long v = size == 'l' ? va_arg(args, unsigned long) : va_arg(args, unsigned);
            if (size == 'h') v = static_cast<unsigned short>(v);
            std::snprintf(piece, sizeof piece, (conversion + "l" + type).c_str(), v);
            break;
        }
        case 'c':
            std::snprintf(piece, sizeof piece, (conversion + "c").c_str(), va_arg(args, int));
            break;
        case 's': {
            const char* s = va_arg(args, const char*);
            std::snprintf(piece, sizeof piece, (conversion + "s").c_str(), s ? s : "(null)");
            break;
        }
        default:
            // A conversion the Win32 call does not know either (floats,
            // pointers, %n): a fault in the caller, not something to guess at.
            va_end(args);
            assert(!"wsprintfA: unsupported conversion");
            buffer[0] = '\0';
            return 0;
        }
        out += piece;
    }
    va_end(args);
    if (out.size() > WSPRINTF_LIMIT - 1) out.resize(WSPRINTF_LIMIT - 1);
    std::memcpy(buffer, out.c_str(), out.size() + 1);
    return static_cast<int>(out.size());
}
