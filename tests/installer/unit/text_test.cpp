#include "support/text.h"

#include <gtest/gtest.h>

namespace veltrano {
namespace {

TEST(Utf8ToUtf16, SkipsInvalidSequences) {
    struct Case {
        std::string input;
        std::u16string expected;
    };
    const Case cases[] = {
        {"abc", u"abc"},
        {"a\xFF"
         "b",
         u"ab"},          // byte never valid in UTF-8
        {"a\xC3", u"a"},  // truncated two-byte sequence at the end
        {"\x80z", u"z"},  // stray continuation byte
        {"\xC0\xAF"
         "x",
         u"x"},                                                // overlong "/"
        {"\xED\xA0\x80q", u"q"},                               // encoded surrogate
        {std::string("n\0l", 3), std::u16string(u"n\0l", 3)},  // NUL is a character like any other
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8ToUtf16(c.input), c.expected) << c.input;
    }
}

TEST(Utf16ToUtf8, SkipsLoneSurrogates) {
    EXPECT_EQ(utf16ToUtf8(u"a\xDC00"
                          u"b"),
              "ab");
    EXPECT_EQ(utf16ToUtf8(u"a\xD800"), "a");
    EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xDC00))), "");
}

TEST(Utf, RoundTripsCyrillicAndNonBmp) {
    const std::u16string wide = u"Установка 😀 Orvek";
    const std::string narrow = utf16ToUtf8(wide);
    EXPECT_EQ(narrow,
              "\xD0\xA3\xD1\x81\xD1\x82\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBA\xD0\xB0 "
              "\xF0\x9F\x98\x80 Orvek");
    EXPECT_EQ(utf8ToUtf16(narrow), wide);
}

TEST(FormatWide, ReplacesFirstPlaceholderOnly) {
    EXPECT_EQ(formatWide(u"%ls installation", u"Veltrano Sweeper"), u"Veltrano Sweeper installation");
    EXPECT_EQ(formatWide(u"%ls and %ls", u"x"), u"x and %ls");
    EXPECT_EQ(formatWide(u"no placeholder", u"x"), u"no placeholder");
    // The value is not read as a format: a "%ls" inside it stays as it is.
    EXPECT_EQ(formatWide(u"<%ls>", u"%ls%%"), u"<%ls%%>");
}

}  // namespace
}  // namespace veltrano
