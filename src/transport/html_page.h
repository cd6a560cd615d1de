#pragma once

#include <cstddef>
#include <string_view>

namespace veltrano {

// Bytes at the start of a body that are enough to tell an HTML page.
inline constexpr std::size_t kHtmlSniffBytes = 64;

// Whether an answer is an HTML page, as a network's sign-in page or a
// server's error page is, by its Content-Type value (text/html or
// application/xhtml+xml, in any case, with or without parameters) or by its
// first bytes (after a UTF-8 byte order mark and white space: a doctype, a
// comment or one of the tags a page begins with, in any case). Binary data
// and JSON never begin so.
bool isHtmlContentType(std::string_view contentType);
bool beginsLikeHtml(std::string_view firstBytes);
bool looksLikeHtmlPage(std::string_view contentType, std::string_view firstBytes);

}  // namespace veltrano
