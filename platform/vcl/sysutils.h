// The form library's string, exception and file helpers. No window system
// behind them, so code that only checks files can use them without Qt.
#pragma once

#include <compare>
#include <exception>
#include <string>

class AnsiString {
public:
    AnsiString() = default;
    AnsiString(const char* text) : d_text(text ? text : "") {}
    AnsiString(std::string text) : d_text(std::move(text)) {}

    const char* c_str() const { return d_text.c_str(); }
    const std::string& str() const { return d_text; }
    int Length() const { return static_cast<int>(d_text.size()); }
    bool IsEmpty() const { return d_text.empty(); }

    // Positions are 1-based; 0 means none, as in the form library.
    int LastDelimiter(const AnsiString& delimiters) const;
    AnsiString SubString(int index, int count) const;

    friend bool operator==(const AnsiString& a, const AnsiString& b) {
        return a.d_text == b.d_text;
    }
    friend AnsiString operator+(const AnsiString& a, const AnsiString& b) {
        return AnsiString(a.d_text + b.d_text);
    }

private:
    std::string d_text;
};

// Base of the form library's exceptions: the ones its application object
// catches and shows.
class Exception : public std::exception {
public:
    explicit Exception(const AnsiString& message) : Message(message) {}
    const char* what() const noexcept override { return Message.c_str(); }

    AnsiString Message;
};

// True when a file, not a directory, of that name exists.
bool FileExists(const AnsiString& fileName);

// The part of `fileName` from its last "." that comes after the last "\" or
// ":", the dot included; empty when there is none. "/" is not a delimiter.
AnsiString ExtractFileExt(const AnsiString& fileName);
