/*
 * Works out which bytes of a file of `size` bytes a Range header asks for. answerRange trims the
 * header, tests its unit with startsWithBytesUnit and reads the positions through parseNumber.
 * Another unit, an empty range or a list with commas gives a default-made answer; a range that
 * does not parse or covers no byte gives Unsatisfiable. A Partial answer holds inclusive positions
 * that lie inside the file.
 */
#include "serve/byte_range.h"

#include <cctype>
#include <limits>
#include <optional>

namespace veltrano::tools {

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Decimal digits only; values beyond int64 saturate, which is past any file.
std::optional<int64_t> parseNumber(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // Tested before the multiplication, since signed overflow is undefined. Once at the
        // maximum, the value stays there for the digits that follow.
        if (value > (std::numeric_limits<int64_t>::max() - 9) / 10) {
            value = std::numeric_limits<int64_t>::max();
        } else {
            value = value * 10 + (c - '0');
        }
    }
    return value;
}

bool startsWithBytesUnit(std::string_view header) {
    static constexpr std::string_view unit = "bytes=";
    if (header.size() < unit.size()) return false;
    for (std::size_t i = 0; i < unit.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(header[i])) != unit[i]) return false;
    }
    return true;
}

}  // namespace

ByteRangeAnswer answerRange(std::string_view header, int64_t size) {
    header = trim(header);
    if (!startsWithBytesUnit(header)) return {};
    std::string_view spec = trim(header.substr(6));
    if (spec.empty() || spec.find(',') != std::string_view::npos) return {};

    const ByteRangeAnswer unsatisfiable{ByteRangeAnswer::Unsatisfiable};
    std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return unsatisfiable;
    std::string_view firstText = trim(spec.substr(0, dash));
    std::string_view lastText = trim(spec.substr(dash + 1));

    if (firstText.empty()) {
        std::optional<int64_t> suffix = parseNumber(lastText);
        if (!suffix || *suffix == 0 || size == 0) return unsatisfiable;
        // For 1200 bytes, "bytes=-500" gives 700 to 1199 and "bytes=-5000" the whole file, 0 to
        // 1199.
        return {ByteRangeAnswer::Partial, *suffix >= size ? 0 : size - *suffix, size - 1};
    }
    std::optional<int64_t> first = parseNumber(firstText);
    if (!first) return unsatisfiable;
    int64_t last = size - 1;
    if (!lastText.empty()) {
        std::optional<int64_t> given = parseNumber(lastText);
        if (!given || *given < *first) return unsatisfiable;
        if (*given < last) last = *given;
    }
    // Also catches an empty file, where last is -1. Past this test, first is at most last.
    if (*first >= size) return unsatisfiable;
    return {ByteRangeAnswer::Partial, *first, last};
}

}  // namespace veltrano::tools
