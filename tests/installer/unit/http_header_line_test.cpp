#include "downloader/http_header_line.h"

#include <gtest/gtest.h>

#include <ostream>

namespace veltrano {
namespace {

struct HeaderCase {
    const char* line;
    HeaderKind kind;
    const char* value;
};

// A failure names its case.
void PrintTo(const HeaderCase& c, std::ostream* out) { *out << c.line; }

class ParseHeaderLine : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ParseHeaderLine, GivesKindAndValue) {
    const HeaderCase& c = GetParam();
    const HeaderField field = parseHeaderLine(c.line);
    EXPECT_EQ(field.kind, c.kind) << c.line;
    EXPECT_EQ(field.value, c.value) << c.line;
}

// A status line needs three pieces split at a space or tab, the second a number that fits. "HTTP/2
// 200 " qualifies because its trailing space makes an empty third piece. Field names match in any
// case, while "HTTP" must be in capitals.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseHeaderLine,
    ::testing::Values(
        HeaderCase{"HTTP/1.1 206 Partial Content", HeaderKind::Status, "206"},
        HeaderCase{"HTTP/1.1 302 Found", HeaderKind::Status, "302"},
        HeaderCase{"HTTP/2 200 ", HeaderKind::Status, "200"},
        HeaderCase{"HTTP/1.1\t404\tNot Found", HeaderKind::Status, "404"},
        // Without a reason phrase there are only two pieces.
        HeaderCase{"HTTP/1.1 206", HeaderKind::Unrecognised, "HTTP/1.1 206"},
        // Adjacent separators make an empty second piece, which is no number.
        HeaderCase{"HTTP/1.1  206 Partial", HeaderKind::Unrecognised, "HTTP/1.1  206 Partial"},
        HeaderCase{"HTTP/1.1 2x6 Odd", HeaderKind::Unrecognised, "HTTP/1.1 2x6 Odd"},
        HeaderCase{"HTTP/1.1 99999999999 Big", HeaderKind::Unrecognised, "HTTP/1.1 99999999999 Big"},
        HeaderCase{"http/1.1 206 Partial", HeaderKind::Unrecognised, "http/1.1 206 Partial"},
        HeaderCase{"Content-Length: 4096", HeaderKind::ContentLength, "4096"},
        HeaderCase{"CONTENT-LENGTH: 12", HeaderKind::ContentLength, "12"},
        // The value starts two characters after the colon.
        HeaderCase{"Content-Length:4096", HeaderKind::ContentLength, "096"},
        HeaderCase{"Content-Length:", HeaderKind::ContentLength, ""},
        HeaderCase{"x-message-hash: 0a1b", HeaderKind::MessageHash, "0a1b"},
        HeaderCase{"X-Message-Error: 7", HeaderKind::MessageError, "7"},
        HeaderCase{"Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT", HeaderKind::LastModified,
                   "Tue, 01 Dec 2026 10:00:00 GMT"},
        HeaderCase{"Content-Type: text/plain", HeaderKind::Unrecognised, "Content-Type: text/plain"},
        HeaderCase{"x-message-other: 1", HeaderKind::Unrecognised, "x-message-other: 1"},
        HeaderCase{"no colon here", HeaderKind::Unrecognised, "no colon here"},
        HeaderCase{"", HeaderKind::Unrecognised, ""}));

TEST(LeadingDecimal, ReadsLikeTheClassicConversion) {
    EXPECT_EQ(leadingDecimal("4096"), 4096);
    // This is what parseHeaderLine leaves of "Content-Length:4096". The leading zero does not
    // switch to octal, so the result is 96.
    EXPECT_EQ(leadingDecimal("096"), 96);
    EXPECT_EQ(leadingDecimal("  12abc"), 12);
    EXPECT_EQ(leadingDecimal("-5"), -5);
    EXPECT_EQ(leadingDecimal("+7"), 7);
    EXPECT_EQ(leadingDecimal("abc"), 0);
    EXPECT_EQ(leadingDecimal(""), 0);
    // Out-of-range lengths stay within 32 bits instead of overflowing.
    EXPECT_EQ(leadingDecimal("99999999999999999999"), 2147483647);
    // Written as a subtraction because 2147483648 does not fit a 32-bit int, so the lowest value
    // has no int literal of its own.
    EXPECT_EQ(leadingDecimal("-99999999999999999999"), -2147483647 - 1);
}

}  // namespace
}  // namespace veltrano
