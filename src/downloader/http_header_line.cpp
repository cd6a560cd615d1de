#include "downloader/http_header_line.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

namespace veltrano {

namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

HeaderField unrecognised(std::string_view line) { return {HeaderKind::Unrecognised, std::string(line)}; }

// Second blank- or tab-separated piece of a status line, counting empty
// pieces between adjacent separators; false when there are at most two pieces.
bool statusPiece(std::string_view line, std::string_view& piece) {
    constexpr std::string_view separators = "\t ";
    const size_t first = line.find_first_of(separators);
    if (first == std::string_view::npos) return false;
    const size_t second = line.find_first_of(separators, first + 1);
    if (second == std::string_view::npos) return false;
    // In "HTTP/1.1 200 OK" the separators are at 8 and 12, so the piece is the 3 characters from
    // 9: "200".
    piece = line.substr(first + 1, second - first - 1);
    return true;
}

// The text as a whole decimal 32-bit integer, with at most one sign;
// nothing when it is not one.
std::optional<int32_t> wholeInt32(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    int32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace

HeaderField parseHeaderLine(std::string_view line) {
    if (line.starts_with("HTTP/")) {
        std::string_view piece;
        if (statusPiece(line, piece) && wholeInt32(piece)) return {HeaderKind::Status, std::string(piece)};
        return unrecognised(line);
    }

    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return unrecognised(line);

    std::string name(line.substr(0, colon));
    for (char& c : name) c = asciiLower(c);
    // One blank after the colon is taken for granted, as the servers send it.
    const std::string value(colon + 2 <= line.size() ? line.substr(colon + 2) : std::string_view());

    if (name == "x-message-hash") return {HeaderKind::MessageHash, value};
    if (name == "x-message-error") return {HeaderKind::MessageError, value};
    if (name == "last-modified") return {HeaderKind::LastModified, value};
    if (name == "content-length") return {HeaderKind::ContentLength, value};
    return unrecognised(line);
}

int32_t statusCode(const HeaderField& field) {
    // A status line's value reads completely as a number (parseHeaderLine).
    if (field.kind != HeaderKind::Status) return 0;
    return wholeInt32(field.value).value_or(0);
}

int32_t leadingDecimal(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Held in 64 bits and clamped, so a hostile length cannot overflow.
    int64_t value = 0;
    constexpr int64_t limit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > limit) value = limit;
    }
    if (negative) return static_cast<int32_t>(-value);
    return static_cast<int32_t>(
        value > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : value);
}

}  // namespace veltrano
