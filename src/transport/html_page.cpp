/*
 * Judges whether an answer is an HTML page from two independent signs, its declared content type
 * and its first bytes; either one is enough. Both checks work on views without copying, and ignore
 * case by folding ASCII letters only, whatever the locale.
 */
#include "transport/html_page.h"

#include <array>

namespace veltrano {

namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is folded, so `prefix` must be given in lowercase.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (asciiLower(text[i]) != prefix[i]) return false;
    return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// How an HTML page begins. A tag must end after its name (a blank, '>' or
// '/'), so that "<header" is not "<head" and "<bodyguard" is no page.
constexpr std::array<std::string_view, 8> kPageTags = {"<html", "<head",   "<body", "<title",
                                                       "<meta", "<script", "<form", "<frameset"};

}  // namespace

bool isHtmlContentType(std::string_view contentType) {
    while (!contentType.empty() && isBlank(contentType.front())) contentType.remove_prefix(1);
    // Parameters are cut off: "text/html; charset=utf-8" leaves "text/html". With no delimiter,
    // end is npos and substr keeps everything.
    const size_t end = contentType.find_first_of("; \t");
    const std::string_view type = contentType.substr(0, end);
    // The sizes are the lengths of the two names, which turns the prefix test into equality:
    // "text/html5" has 10 characters and fails.
    return (type.size() == 9 && startsWithIgnoringCase(type, "text/html")) ||
           (type.size() == 21 && startsWithIgnoringCase(type, "application/xhtml+xml"));
}

bool beginsLikeHtml(std::string_view firstBytes) {
    // The byte order mark goes before the blanks are skipped, as isBlank does not match its bytes.
    if (firstBytes.starts_with("\xEF\xBB\xBF")) firstBytes.remove_prefix(3);
    while (!firstBytes.empty() && isBlank(firstBytes.front())) firstBytes.remove_prefix(1);
    if (startsWithIgnoringCase(firstBytes, "<!doctype html") || firstBytes.starts_with("<!--")) return true;
    for (const std::string_view tag : kPageTags) {
        if (!startsWithIgnoringCase(firstBytes, tag)) continue;
        // The bytes may stop right after the tag name; that counts as a page, and the return keeps
        // the next line from reading past the end.
        if (firstBytes.size() == tag.size()) return true;
        const char after = firstBytes[tag.size()];
        if (isBlank(after) || after == '>' || after == '/') return true;
    }
    return false;
}

bool looksLikeHtmlPage(std::string_view contentType, std::string_view firstBytes) {
    return isHtmlContentType(contentType) || beginsLikeHtml(firstBytes);
}

}  // namespace veltrano
