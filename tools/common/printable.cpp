/*
 * Converts text to UTF-16, replaces control characters there with question marks, and converts it
 * back.
 */
#include "common/printable.h"

#include "support/text.h"

namespace veltrano::tools {

std::string printable(std::string_view text) {
    std::u16string wide = utf8ToUtf16(text);
    for (char16_t& c : wide) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = u'?';
    }
    return utf16ToUtf8(wide);
}

}  // namespace veltrano::tools
