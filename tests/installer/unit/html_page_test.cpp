// Telling an HTML page (a sign-in page, an error page) from the data or the
// reply that was expected.
#include "transport/html_page.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace veltrano {
namespace {

// A row holds the declared type and the start of the body, and either may be empty so that the
// other has to decide. The bytes are a std::string because a row may hold a zero byte, which would
// end a C string.
struct PageCase {
    const char* name;
    const char* contentType;
    std::string firstBytes;
    bool html;
};

// A failure names its case.
void PrintTo(const PageCase& c, std::ostream* out) { *out << c.name; }

class LooksLikeHtmlPage : public ::testing::TestWithParam<PageCase> {};

TEST_P(LooksLikeHtmlPage, Table) {
    const PageCase& c = GetParam();
    // A declared type counts whatever its case, leading blank or parameters, but only as a whole:
    // "text/htmlx" is no page. Without a type the body decides, and "<header>" must not pass for
    // "<head>".
    EXPECT_EQ(looksLikeHtmlPage(c.contentType, c.firstBytes), c.html);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LooksLikeHtmlPage,
    ::testing::Values(PageCase{"TypeTextHtml", "text/html", "", true},
                      PageCase{"TypeWithCharsetAndCase", " Text/HTML; charset=UTF-8", "", true},
                      PageCase{"TypeXhtml", "application/xhtml+xml", "", true},
                      PageCase{"TypeOfData", "application/octet-stream", "MZ\x90", false},
                      PageCase{"TypeOfAReply", "application/json", "{\"version\": \"2.0\"}", false},
                      PageCase{"TypeThatOnlyBeginsAlike", "text/htmlx", "", false},
                      PageCase{"Doctype", "", "<!DOCTYPE html>\n<html>", true},
                      PageCase{"DoctypeInLowerCase", "", "<!doctype html>", true},
                      PageCase{"HtmlTagAfterBomAndBlanks", "", "\xEF\xBB\xBF \r\n\t<HTML lang=\"en\">", true},
                      PageCase{"HeadTag", "", "<head><title>Login</title>", true},
                      PageCase{"BodyTagAlone", "", "<body>", true},
                      PageCase{"CommentFirst", "", "<!-- portal -->", true},
                      PageCase{"ATagThatOnlyBeginsAlike", "", "<header>", false},
                      PageCase{"XmlDocument", "", "<?xml version=\"1.0\"?><Error/>", false},
                      PageCase{"JsonReply", "", " {\"X-Message-Error\": 5}", false},
                      PageCase{"BinaryData", "", std::string("\0\1<html>", 8), false},
                      PageCase{"Nothing", "", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrano
