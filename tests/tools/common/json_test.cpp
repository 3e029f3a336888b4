// The JSON the programs write: romwrite-cli's documents, the lines it reads back from its --all
// children, the journal's lines.
#include <gtest/gtest.h>

#include "tools/common/json.h"

namespace {

TEST(Json, WritesOneLineWithEveryCharacterEscaped) {
    // "n" is set twice: the second set keeps the key in its first place and changes only its
    // value, so the dump shows n between text and big, holding 7.
    const Json doc = Json::object()
                         .set("text", std::string("a\"b\\c\n\t\x01\x7f\xc3\xa9", 11))
                         .set("n", -12)
                         .set("big", uint64_t{1} << 40)
                         .set("yes", true)
                         .set("none", nullptr)
                         .set("list", Json::array().push(1).push("two").push(Json::object()))
                         .set("n", 7);  // replaced in place
    EXPECT_EQ(doc.dump(),
              "{\"text\": \"a\\\"b\\\\c\\n\\t\\u0001\\u007f\xc3\xa9\", \"n\": 7, \"big\": 1099511627776, "
              "\"yes\": true, \"none\": null, \"list\": [1, \"two\", {}]}");
    // Parsing the dumped text must give a value equal to the one dumped, order and types included.
    EXPECT_EQ(Json::parse(doc.dump()), doc) << "read back as written";
}

TEST(Json, ReadsDocumentsAndRefusesWhatIsNone) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"{}", true},
        {" {\"a\": [1, -2, 3.5e2, true, false, null, \"x\"]} ", true},
        {"\"\\u00e9\\ud83d\\ude00\\/\"", true},
        {"", false},
        {"{", false},
        {"{\"a\" 1}", false},
        {"{\"a\": 1,}", false},
        {"[1 2]", false},
        {"\"unterminated", false},
        {"\"raw\ncontrol\"", false},
        {"\"\\x\"", false},
        {"\"\\ud83d\"", false},  // a lone surrogate
        {"\"\\ude00\"", false},
        {"01", false},
        {"-", false},
        {"1.", false},
        {"1e", false},
        {"tru", false},
        {"{} {}", false},
    };
    // Each case is either a whole document or refused outright; a valid document followed by
    // anything but whitespace, as in "{} {}", is refused.
    for (const auto& c : cases) EXPECT_EQ(Json::parse(c.text).has_value(), c.valid) << c.text;
    // nesting is bounded: a hostile line cannot exhaust the stack
    EXPECT_TRUE(Json::parse(std::string(32, '[') + "1" + std::string(32, ']')));
    // The depth limit lies between these two: 32 nested arrays are read, 33 are refused.
    EXPECT_FALSE(Json::parse(std::string(33, '[') + "1" + std::string(33, ']')));
    // A line of 100000 opening brackets, never closed, is refused rather than followed down to its
    // end.
    EXPECT_FALSE(Json::parse(std::string(100000, '[')));
    const Json read = *Json::parse("{\"s\": \"\\u00e9\\ud83d\\ude00\", \"n\": 42, \"b\": false}");
    EXPECT_EQ(read["s"].string(), "\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(read["n"].integer(), 42);
    // boolean() returns an optional, so a false value is told apart from a missing one.
    EXPECT_EQ(read["b"].boolean(), std::optional<bool>(false));
    EXPECT_TRUE(read["missing"].isNull());
    // string() returns the fallback it is given when the value is not a string.
    EXPECT_EQ(read["n"].string("other"), "other") << "a number is no string";
}

}  // namespace
