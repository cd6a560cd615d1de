#pragma once

#include <cstdint>
#include <string_view>

namespace veltrano::tools {

// How to answer a GET of a file of `size` bytes given its Range header.
struct ByteRangeAnswer {
    enum Kind { Whole, Partial, Unsatisfiable };
    Kind kind = Whole;
    int64_t first = 0;  // with Partial: first and last byte, inclusive
    int64_t last = 0;
};

// Single ranges "bytes=first-last", "bytes=first-" and "bytes=-suffix" (the
// unit in any case, blanks around the numbers allowed, as nginx reads them):
// an end past the file, however large, is cut to the file; a start past it,
// an empty suffix or a malformed range is unsatisfiable. No header, an empty
// range set, another unit (which HTTP says to ignore) or several ranges get
// the whole file.
ByteRangeAnswer answerRange(std::string_view header, int64_t size);

}  // namespace veltrano::tools
