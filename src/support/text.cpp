/*
 * Converts text between UTF-8 and UTF-16, fills a value into a wide format text and turns wide
 * text into a file path.
 */
#include "support/text.h"

#include <boost/locale/encoding_utf.hpp>

namespace veltrano {

namespace conv = boost::locale::conv;

std::u16string utf8ToUtf16(std::string_view text) {
    return conv::utf_to_utf<char16_t>(text.data(), text.data() + text.size(), conv::skip);
}

std::string utf16ToUtf8(std::u16string_view text) {
    return conv::utf_to_utf<char>(text.data(), text.data() + text.size(), conv::skip);
}

std::u16string formatWide(std::u16string_view format, std::u16string_view value) {
    static constexpr std::u16string_view placeholder = u"%ls";
    const auto at = format.find(placeholder);
    // Without a placeholder the format comes back unchanged and the value is dropped.
    if (at == std::u16string_view::npos) return std::u16string(format);
    std::u16string result;
    result.reserve(format.size() - placeholder.size() + value.size());
    result.append(format.substr(0, at));
    result.append(value);
    // The rest is copied as it stands, so a further "%ls", there or in the value, stays literal.
    result.append(format.substr(at + placeholder.size()));
    return result;
}

FilePath pathFromWide(std::u16string_view path) {
#ifdef _WIN32
    return FilePath(std::wstring(path.begin(), path.end()));
#else
    return FilePath(utf16ToUtf8(path));
#endif
}

}  // namespace veltrano
