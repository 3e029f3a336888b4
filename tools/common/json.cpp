/*
 * Turns Json values into JSON text and back. dumpTo walks the held variant with a visitor, quoting
 * strings through quote. Json::parse runs a recursive-descent JsonParser that moves one cursor
 * through the text and succeeds only on one whole document. The accessors return a fallback, or a
 * shared empty value, when the held type does not match, so lookups never throw. Objects are
 * vectors of name and value pairs, kept in the order the names were first set.
 */
#include "tools/common/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// A value nested more than 32 levels below the top fails to parse, so deeply nested input is
// refused instead of recursing without bound.
constexpr int MAX_DEPTH = 32;

// Encodes one code point as one to four UTF-8 bytes. For example, 0xE9 becomes 0xC3 (0xC0 | 0xE9
// >> 6) then 0xA9 (0x80 | 0x29). The parser calls it with at most 0x10FFFF, the largest value a
// surrogate pair yields.
void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

void quote(std::string& out, const std::string& text) {
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

// These are returned by reference when a lookup misses, and being static they outlive every
// reference handed out.
const Json NULL_JSON;
const Json::Array NO_ELEMENTS;
const Json::Object NO_MEMBERS;

}  // namespace

// A value that is not an object is replaced by an empty one first, and whatever it held is
// dropped. An existing name keeps its place and takes the new value, while a new name goes last.
// Since the parser uses this, an input with a repeated key keeps the first position and the last
// value.
Json& Json::set(const std::string& key, Json value) {
    if (!isObject()) d_value = Object{};
    auto& members = std::get<Object>(d_value);
    for (auto& [name, member] : members)
        if (name == key) {
            member = std::move(value);
            return *this;
        }
    members.emplace_back(key, std::move(value));
    return *this;
}

// As with set, a value that is not an array is first replaced by an empty one.
Json& Json::push(Json value) {
    if (!std::holds_alternative<Array>(d_value)) d_value = Array{};
    std::get<Array>(d_value).push_back(std::move(value));
    return *this;
}

// A missing name, or a value that is not an object, gives the shared null, so chained lookups such
// as j["a"]["b"] yield null rather than failing.
const Json& Json::operator[](const std::string& key) const {
    if (const auto* members = std::get_if<Object>(&d_value))
        for (const auto& [name, member] : *members)
            if (name == key) return member;
    return NULL_JSON;
}

std::string Json::string(const std::string& otherwise) const {
    const auto* s = std::get_if<std::string>(&d_value);
    return s ? *s : otherwise;
}

// Only a value held as int64_t matches, so a number parsed as a double (1e2, 3.0) gives
// `otherwise`.
int64_t Json::integer(int64_t otherwise) const {
    const auto* i = std::get_if<int64_t>(&d_value);
    return i ? *i : otherwise;
}

std::optional<bool> Json::boolean() const {
    const auto* b = std::get_if<bool>(&d_value);
    return b ? std::optional<bool>(*b) : std::nullopt;
}

const Json::Array& Json::elements() const {
    const auto* a = std::get_if<Array>(&d_value);
    return a ? *a : NO_ELEMENTS;
}

const Json::Object& Json::members() const {
    const auto* o = std::get_if<Object>(&d_value);
    return o ? *o : NO_MEMBERS;
}

// Separators are ", " and ": ", with no line breaks. Nested values recurse through dumpTo on the
// same string.
void Json::dumpTo(std::string& out) const {
    struct Writer {
        std::string& out;
        void operator()(std::monostate) const { out += "null"; }
        void operator()(bool b) const { out += b ? "true" : "false"; }
        void operator()(int64_t i) const { out += std::to_string(i); }
        // JSON has no NaN or infinity, so they are written as null. %.6g keeps six significant
        // digits: 3.14159265 dumps as 3.14159, and 1234567.0 as 1.23457e+06.
        void operator()(double d) const {
            if (!std::isfinite(d)) {
                out += "null";
                return;
            }
            char text[32];
            std::snprintf(text, sizeof text, "%.6g", d);
            out += text;
        }
        void operator()(const std::string& s) const { quote(out, s); }
        void operator()(const Array& a) const {
            out += '[';
            for (size_t i = 0; i < a.size(); ++i) {
                if (i) out += ", ";
                a[i].dumpTo(out);
            }
            out += ']';
        }
        void operator()(const Object& o) const {
            out += '{';
            for (size_t i = 0; i < o.size(); ++i) {
                if (i) out += ", ";
                quote(out, o[i].first);
                out += ": ";
                o[i].second.dumpTo(out);
            }
            out += '}';
        }
    };
    std::visit(Writer{out}, d_value);
}

std::string Json::dump() const {
    std::string out;
    dumpTo(out);
    return out;
}

// d_at indexes d_text, and each step advances it past what it accepted. On any failure the whole
// parse is given up, so a cursor left part-way is never used again.
class JsonParser {
public:
    explicit JsonParser(std::string_view text) : d_text(text) {}

    // Only whitespace may follow the value, so "1 2" fails.
    std::optional<Json> document() {
        Json value;
        if (!parse(value, 0)) return std::nullopt;
        skipSpace();
        if (d_at != d_text.size()) return std::nullopt;
        return value;
    }

private:
    void skipSpace() {
        while (d_at < d_text.size() &&
               (d_text[d_at] == ' ' || d_text[d_at] == '\t' || d_text[d_at] == '\n' || d_text[d_at] == '\r'))
            ++d_at;
    }
    // take skips whitespace before matching, but word and string do not, which is why parse skips
    // whitespace before using them.
    bool take(char c) {
        skipSpace();
        if (d_at < d_text.size() && d_text[d_at] == c) {
            ++d_at;
            return true;
        }
        return false;
    }
    bool word(std::string_view w) {
        if (d_text.substr(d_at, w.size()) != w) return false;
        d_at += w.size();
        return true;
    }

    // After a comma a key is required, so "{"a":1,}" and "[1,]" fail. Empty containers are
    // accepted by the take right after the opening bracket.
    bool parse(Json& out, int depth) {
        if (depth > MAX_DEPTH) return false;
        skipSpace();
        if (d_at >= d_text.size()) return false;
        const char c = d_text[d_at];
        if (c == '{') {
            ++d_at;
            out = Json::object();
            if (take('}')) return true;
            do {
                std::string key;
                skipSpace();
                if (!string(key) || !take(':')) return false;
                Json member;
                if (!parse(member, depth + 1)) return false;
                out.set(key, std::move(member));
            } while (take(','));
            return take('}');
        }
        if (c == '[') {
            ++d_at;
            out = Json::array();
            if (take(']')) return true;
            do {
                Json element;
                if (!parse(element, depth + 1)) return false;
                out.push(std::move(element));
            } while (take(','));
            return take(']');
        }
        if (c == '"') {
            std::string s;
            if (!string(s)) return false;
            out = Json(std::move(s));
            return true;
        }
        // Literals match by prefix. Text after them, as in "truex", fails later in document or in
        // the enclosing take.
        if (word("true")) {
            out = Json(true);
        } else if (word("false")) {
            out = Json(false);
        } else if (word("null")) {
            out = Json();
        } else {
            return number(out);
        }
        return true;
    }

    // A leading '+' is not accepted. A leading zero is allowed only on its own, so "0" and "0.5"
    // parse but "012" fails. A '.' or an exponent needs at least one digit after it.
    bool number(Json& out) {
        const size_t start = d_at;
        if (d_at < d_text.size() && d_text[d_at] == '-') ++d_at;
        const size_t digits = d_at;
        while (d_at < d_text.size() && d_text[d_at] >= '0' && d_text[d_at] <= '9') ++d_at;
        if (d_at == digits || (d_text[digits] == '0' && d_at - digits > 1)) return false;
        bool integral = true;
        if (d_at < d_text.size() && d_text[d_at] == '.') {
            integral = false;
            const size_t fraction = ++d_at;
            while (d_at < d_text.size() && d_text[d_at] >= '0' && d_text[d_at] <= '9') ++d_at;
            if (d_at == fraction) return false;
        }
        if (d_at < d_text.size() && (d_text[d_at] == 'e' || d_text[d_at] == 'E')) {
            integral = false;
            ++d_at;
            if (d_at < d_text.size() && (d_text[d_at] == '+' || d_text[d_at] == '-')) ++d_at;
            const size_t exponent = d_at;
            while (d_at < d_text.size() && d_text[d_at] >= '0' && d_text[d_at] <= '9') ++d_at;
            if (d_at == exponent) return false;
        }
        const std::string text(d_text.substr(start, d_at - start));
        // `digits` sits after any minus sign, so this counts digits only. Eighteen digits cannot
        // overflow int64_t, so 123456789012345678 becomes an integer. Nineteen digits, a fraction
        // or an exponent give a double.
        if (integral && d_at - digits <= 18) {
            out = Json(static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10)));
        } else {
            out = Json(std::strtod(text.c_str(), nullptr));
        }
        return true;
    }

    // Reads exactly four hex digits, in either case, and fails if fewer remain.
    bool hex4(uint32_t& code) {
        if (d_at + 4 > d_text.size()) return false;
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = d_text[d_at++];
            code <<= 4;
            if (h >= '0' && h <= '9') code |= static_cast<uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') code |= static_cast<uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') code |= static_cast<uint32_t>(h - 'A' + 10);
            else return false;
        }
        return true;
    }

    // The cursor must be on the opening quote. Raw bytes below 0x20 fail, as JSON requires, and
    // other bytes are copied without UTF-8 checks. Text with no closing quote ends in false.
    bool string(std::string& out) {
        if (d_at >= d_text.size() || d_text[d_at] != '"') return false;
        ++d_at;
        while (d_at < d_text.size()) {
            const char c = d_text[d_at++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (d_at >= d_text.size()) return false;
            switch (d_text[d_at++]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t code = 0;
                if (!hex4(code)) return false;
                if (code >= 0xD800 && code < 0xDC00) {
                    uint32_t low = 0;
                    if (!word("\\u") || !hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                } else if (code >= 0xDC00 && code < 0xE000) {
                    return false;
                }
                appendUtf8(out, code);
                break;
            }
            default: return false;
            }
        }
        return false;
    }

    std::string_view d_text;
    size_t d_at = 0;
};

// Gives nullopt on any syntax error, on trailing text or on nesting that is too deep.
std::optional<Json> Json::parse(std::string_view text) { return JsonParser(text).document(); }
