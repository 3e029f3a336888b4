// JSON as the programs speak it: romwrite-cli's documents (--json), the
// lines of --json-lines and those the --all parent reads back from its
// children, and the journal's lines. One value type, written on one line with ", " and ": ", and
// read back by a strict parser (nesting and size bounded).
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

class Json {
public:
    using Array = std::vector<Json>;
    using Object = std::vector<std::pair<std::string, Json>>;  // in the order set

    Json() = default;  // null
    Json(std::nullptr_t) {}
    Json(bool value) : d_value(value) {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Json(T value) : d_value(static_cast<int64_t>(value)) {}
    Json(double value) : d_value(value) {}
    Json(std::string value) : d_value(std::move(value)) {}
    Json(const char* value) : d_value(std::string(value)) {}
    template <typename T>
    Json(const std::optional<T>& value) {
        if (value) *this = Json(*value);
    }

    static Json array() { return fromValue(Array{}); }
    static Json object() { return fromValue(Object{}); }

    // An object's member, replaced when it is there; returns *this.
    Json& set(const std::string& key, Json value);
    // An array's next element; returns *this.
    Json& push(Json value);

    bool isNull() const { return std::holds_alternative<std::monostate>(d_value); }
    bool isObject() const { return std::holds_alternative<Object>(d_value); }
    // The member, or null when there is none (or this is no object).
    const Json& operator[](const std::string& key) const;
    // Typed reads; `otherwise` when the value is of another type.
    std::string string(const std::string& otherwise = "") const;
    int64_t integer(int64_t otherwise = 0) const;
    std::optional<bool> boolean() const;
    const Array& elements() const;
    const Object& members() const;

    // One line, no newline.
    std::string dump() const;
    // A whole document; nullopt when it is no JSON (or nests too deep).
    static std::optional<Json> parse(std::string_view text);

    bool operator==(const Json&) const = default;

private:
    using Value = std::variant<std::monostate, bool, int64_t, double, std::string, Array, Object>;
    static Json fromValue(Value value) {
        Json j;
        j.d_value = std::move(value);
        return j;
    }
    void dumpTo(std::string& out) const;
    friend class JsonParser;

    Value d_value;
};
