#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrano {

// What a response header line of a ranged transfer is. Values are fixed
// (4 and 6 are unused) because they are part of the header record's layout.
enum class HeaderKind : int32_t {
    Status = 0,         // "HTTP/..." status line; value is the status code text
    MessageHash = 1,    // "x-message-hash"
    MessageError = 2,   // "x-message-error"
    LastModified = 3,   // "last-modified"
    ContentLength = 5,  // "content-length"
    Unrecognised = 7,   // anything else; value is the whole line
};

struct HeaderField {
    HeaderKind kind = HeaderKind::Unrecognised;
    std::string value;
};

// Parses one header line given without its line end. Header names compare
// in lower case; the value starts two characters after the colon, so a line
// without a blank after the colon loses the first character of its value.
// A status line needs at least three blank- or tab-separated pieces.
HeaderField parseHeaderLine(std::string_view line);

// The status code of a status line as a number, read once from its text; 0
// for any other line.
int32_t statusCode(const HeaderField& field);

// The leading decimal integer of a text as the classic C conversion reads it
// (leading blanks, optional sign, digits up to the first other character; 0
// without digits), held within the signed 32-bit range.
int32_t leadingDecimal(std::string_view text);

}  // namespace veltrano
